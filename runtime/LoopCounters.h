// The pass counters of looping containers: each container keeps its pass number in a page variable
// used as a stack ("__loop_count__", "__record_count__", "__related_count__", "__repeat_count__",
// "__arg_iteration__", the name lists of the database information tags). Readers take the last
// element, the innermost loop's.
//
// A StLoopCounter pushes one element for the life of a block and pops the last element on every way
// out, so the stack is as long after the container as before, however its body ended (failure,
// abort, loop exit, exception). It holds the stack value counted and looks its list up at each use:
// the body may reassign the variable meanwhile.
//
// Threads: a counter belongs to the request thread that runs the container; the variables map must
// be a request's own (never a site session's, whose map is shared).
#pragma once

#include <unicode/umachine.h>

#include "value/var_ref_t_.h"

namespace orvik {

class OPExecState;
class SessionInfo;
class Variant;
class var_hash_map_t_;
class var_list_t_;

class StLoopCounter {
public:
    // Finds or creates the variable `name` in `variables`, makes it an array when it is not one (an
    // array keeps its elements) and pushes a new null element.
    StLoopCounter(var_hash_map_t_& variables, UChar const* name, OPExecState* state);
    // The same in the session's own variables (followed through a reference); nothing is pushed
    // when the session has no variables map.
    StLoopCounter(SessionInfo* session, UChar const* name, OPExecState* state);
    ~StLoopCounter();
    StLoopCounter(StLoopCounter const&) = delete;
    StLoopCounter& operator=(StLoopCounter const&) = delete;

    // The pushed element := the integer `pass`; nothing when the element is gone.
    void Set(long long pass);
    // The pushed element, or null when it is gone (the body shortened the stack).
    Variant* Element();

private:
    void Push(var_hash_map_t_& variables, UChar const* name);
    var_list_t_* List() const;

    OPExecState* fState;
    unsigned int fIndex = 0;
    bool fPushed = false;
    var_ref_t_ fStack;
};

}  // namespace orvik

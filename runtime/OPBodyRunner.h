// A container tag's body run once per pass of the tag's loop (a row, a file, a repetition) with one
// body state for all the passes.
#pragma once

#include "runtime/OPExecState.h"

namespace orvik {

class SessionInfo;
class Variant;

// Made on the stack of the tag whose call runs in `tag`, by the thread that runs it, and kept while
// the tag loops. Each Run is one OPRunContainerBody: the body starts as a state made for it would
// (the enclosing code's fields and locals, an empty operand stack, the flags the tag passes on,
// linked below the tag) and ends as one would (unlinked, then what the pass held released), so no
// pass sees anything of the one before. The state's operand stack and locals list keep their room
// from one pass to the next.
class OPBodyRunner {
public:
    explicit OPBodyRunner(OPExecState* tag) : fTag(tag) {}
    OPBodyRunner(OPBodyRunner const&) = delete;
    OPBodyRunner& operator=(OPBodyRunner const&) = delete;

    // One pass; answers as OPRunContainerBody does.
    int Run(Variant* output, SessionInfo* session = nullptr);

private:
    OPExecState* fTag;
    OPExecState fBody;
};

}  // namespace orvik

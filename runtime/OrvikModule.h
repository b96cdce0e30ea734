// The common bases of native tags and data sources: the module name, the substitution tag that
// formats a result from its call node, and the command tag that applies an action keyword. The
// objects carry no data of their own; the tag registry keeps one per registered name.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>

#include "runtime/OPBodyRunner.h"
#include "text/opEncodingType.h"

namespace orvik {

class CharBuffer;
class OPExecState;
class SessionInfo;
class Tag;
class Variant;
class var_list_t_;

// In place, byte by byte: & < > " ' become their XML entities; inserted entities are not scanned
// again, so an entity already in the text is encoded once more.
void EncodeXML(CharBuffer& text);

class OrvikModule {
public:
    OrvikModule() = default;
    virtual ~OrvikModule() = default;

    virtual char const* GetModuleName() const;
    // The buffer is not touched.
    virtual char const* GetCommandModuleName(CharBuffer* buffer);
    // GetModuleName() (as overridden) equals `name` without regard to ASCII case.
    virtual bool IsModuleName(char const* name) const;
};

class SubstitutionTag : public OrvikModule {
public:
    // Produces the tag's result into `output`. `tag` is the call node: its value is the tag's name,
    // its parameters the call's arguments, its state link the state of the call.
    virtual void Format(Tag const* tag, Variant* output, SessionInfo* session) = 0;

    // The same straight from the call's argument list (null: no arguments), without a call node, for
    // tags whose result depends on their arguments alone; the call runs in `state`. Answers false
    // (the default) when it did nothing, and Format is called instead.
    virtual bool FormatArguments(var_list_t_* arguments, Variant* output, OPExecState* state);
    // The same from a list of names and values by turns (name 1, value 1, name 2, ...), each argument
    // the pair of a name and its value: the call's pairs need not be made. Answers false (the
    // default) when it did nothing, and the call runs with the pairs made.
    virtual bool FormatEntries(var_list_t_* entries, Variant* output, OPExecState* state);
    // For a call of one argument whose result is only written out: the text FormatArguments would
    // answer for that argument alone, without making the result (`length` -1: a null result, which
    // writes nothing). The units stay valid until the calling code runs on; the call must change
    // nothing anyone can see, and never throw. Answers false (the default) when it cannot tell, and
    // the call runs as usual.
    virtual bool AnswerText(Variant const* argument, OPExecState* state, UChar const** text,
                            std::int32_t* length);
    // Whether FormatEntries makes `output` a new map holding, for each text name in turn, a copy of
    // its value under that name (inserted in the order given): a map that already holds exactly
    // those names may then be given the values in place. False by default.
    virtual bool EntriesMakeMap() const;

    // Runs the body of the container tag whose call runs in `state` into `output` (made a string).
    // Answers 0, -9946 when the body was aborted, -9945 when it failed (the call's state is then
    // marked the same), -9952 after a loop exit or return inside it. The body runs in `session`
    // (an inline action's working context), or in the enclosing code's when it is null. A failed
    // body's text goes on to the enclosing code only when `shown` (the tag shows its body there):
    // a tag that keeps its body from the page passes false.
    static int FormatChildren(OPExecState* state, Variant* output, SessionInfo* session, bool shown = true);
    // FormatChildren for a tag that runs its body once per pass of a loop, made before the loop on
    // the tag's stack: the passes share one body state (OPBodyRunner).
    class ChildPasses {
    public:
        explicit ChildPasses(OPExecState* state) : fState(state), fRunner(state) {}
        int Format(Variant* output, SessionInfo* session, bool shown = true);

    private:
        OPExecState* fState;
        OPBodyRunner fRunner;
    };

    // Encodes `text` in place for output with the call node's encoding; an unknown code encodes as
    // HTML.
    static void HandleEncoding(opEncodingType type, CharBuffer& text);
};

class CommandTag : public OrvikModule {
public:
    // Applies one action keyword (as written, with its leading '-') and its value to the request's
    // pending action.
    virtual int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) = 0;
};

}  // namespace orvik

/*
 * Gives the tag bases their default answers and does the two jobs the tags share: running a
 * container tag's body and encoding text for output. The default answers of false tell a caller
 * that nothing was done, so it goes on to the ordinary call. A body run passes through a body
 * runner, and its result code is turned into flags on the state of the call before the code is
 * handed back. Encoding replaces the text in the caller's own buffer.
 */
#include "runtime/OrvikModule.h"

#include <strings.h>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "value/Variant.h"

namespace orvik {

namespace {
constexpr char kNoModuleName[] = "no module name";
}

char const* OrvikModule::GetModuleName() const {
    return kNoModuleName;
}

char const* OrvikModule::GetCommandModuleName(CharBuffer*) {
    return kNoModuleName;
}

// A null on either side is no match. A class that overrides nothing is still matched by its
// placeholder, so "No Module Name" answers true for it.
bool OrvikModule::IsModuleName(char const* name) const {
    char const* own = GetModuleName();
    return name && own && strcasecmp(own, name) == 0;
}

bool SubstitutionTag::FormatArguments(var_list_t_*, Variant*, OPExecState*) {
    return false;
}

bool SubstitutionTag::EntriesMakeMap() const {
    return false;
}

bool SubstitutionTag::FormatEntries(var_list_t_*, Variant*, OPExecState*) {
    return false;
}

bool SubstitutionTag::AnswerText(Variant const*, OPExecState*, UChar const**, std::int32_t*) {
    return false;
}

// The temporary holds the body runner for this single pass. A null state is turned away in Format,
// which then answers 0 without running anything.
int SubstitutionTag::FormatChildren(OPExecState* state, Variant* output, SessionInfo* session, bool shown) {
    return ChildPasses(state).Format(output, session, shown);
}

int SubstitutionTag::ChildPasses::Format(Variant* output, SessionInfo* session, bool shown) {
    if (!fState) return 0;
    int const result = fRunner.Run(output, session);
    // Flags are added with an atomic or, since the watchdog thread may set the abort flag on the
    // same state meanwhile.
    if (result == kErrAborted)
        fState->flags.fetch_or(kExecAborted);
    else if (result == kErrFailed) {
        fState->flags.fetch_or(kExecFailed | kExecBodyFailed);
        // What the body wrote before its failure goes on to the enclosing code with the failure. Code
        // that goes on after a callee's failure (a handler's) shows the tag's output, which holds it.
        OPExecState* outer = fState->parent;
        // When the enclosing code writes into the same variable the text is already there:
        // appending would turn "ab" into "abab".
        if (shown && outer && !(outer->flags.load() & kExecHandlerRunning) && outer->output && output &&
            outer->output != output)
            outer->output->OpPlusEq(outer, *output);
    }
    return result;
}

void SubstitutionTag::HandleEncoding(opEncodingType type, CharBuffer& text) {
    switch (type) {
        case encodeUrl:
            text.EncodeShittyURL();
            break;
        case encodeRaw:
        case encodeNone:
            break;
        case encodeSmart:
            text.EncodeHTML(false, false);
            break;
        case encodeBreak:
            text.EncodeHTML(true, true);
            break;
        case encodeStrictUrl:
            text.EncodeURL();
            break;
        case encodeXML:
            EncodeXML(text);
            break;
        case encodeHTML:
        default:
            text.EncodeHTML(false, true);
            break;
    }
}

// Two passes: the first adds up the growth, so text with nothing to encode is left alone and other
// text gets its room in one go. For "a<b&" the growth is 3 + 4, so 4 bytes become the 11 of
// "a&lt;b&amp;". Bytes of multi-byte UTF-8 characters are above 0x7F and match no case.
void EncodeXML(CharBuffer& text) {
    int const length = text.Length();
    char const* data = text.Data();
    int extra = 0;
    for (int i = 0; i < length; ++i) {
        switch (data[i]) {
            case '&':
                extra += 4;
                break;
            case '<':
            case '>':
                extra += 3;
                break;
            case '"':
            case '\'':
                extra += 5;
                break;
            default:
                break;
        }
    }
    if (extra == 0) return;
    CharBuffer out(length + extra);
    for (int i = 0; i < length; ++i) {
        char const c = data[i];
        switch (c) {
            case '&':
                out.Append("&amp;", 5);
                break;
            case '<':
                out.Append("&lt;", 4);
                break;
            case '>':
                out.Append("&gt;", 4);
                break;
            case '"':
                out.Append("&quot;", 6);
                break;
            case '\'':
                out.Append("&apos;", 6);
                break;
            default:
                out += c;
                break;
        }
    }
    // The old bytes were being read through `data` until here, so the text may be replaced only
    // after the loop.
    text.StealBuffer(out);
}

}  // namespace orvik

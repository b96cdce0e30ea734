// Where the request running on this thread first failed or was stopped, for the operator's log: the
// page file with the line and position of the instruction, and the code and message as the failure
// set them, before the debug level's additions (which show parameters' values). A failure that a
// handler takes is forgotten. One record per thread: a thread runs one request at a time, and the
// service forgets the last one when a request starts.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPExecState;

struct FailureSite {
    bool noted = false;    // a failure or a stop was noted
    bool stopped = false;  // running code halted on an abort (a time limit, a peer gone, a shutdown)
    bool located = false;  // file, line and position are known
    int code = 0;
    icu::UnicodeString message;  // cut before " with arguments: " (a tag not found names its arguments)
    icu::UnicodeString file;
    unsigned int line = 0;
    unsigned int position = 0;
};

// The texts a failure message puts before the arguments of a call it names, and the debug level's
// addition before the parameters of the failing state.
inline constexpr char16_t kWithArguments[] = u" with arguments: ";
inline constexpr char16_t kWithParams[] = u" with params: ";

FailureSite const& ThisThreadsFailure();
void ForgetFailure();
// Notes the failure or stop (`stopped`) pending on `s` and where it is, from the first state up from
// `s` that runs a document; nothing when one is noted already.
void NoteFailure(OPExecState* s, bool stopped = false);

}  // namespace orvik

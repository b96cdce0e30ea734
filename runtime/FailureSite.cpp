#include "runtime/FailureSite.h"

#include "compiler/OPDocumentRec.h"
#include "runtime/OPControl.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik {

namespace {
thread_local FailureSite tFailure;
}  // namespace

FailureSite const& ThisThreadsFailure() {
    return tFailure;
}

void ForgetFailure() {
    // Only NoteFailure writes the record, and it marks it noted: one not noted is as new already
    // (asked at every request's start).
    if (!tFailure.noted) return;
    tFailure = FailureSite{};
}

void NoteFailure(OPExecState* s, bool stopped) {
    if (tFailure.noted || !s) return;
    FailureSite site;
    site.noted = true;
    site.stopped = stopped;
    if (SessionInfo* session = s->session) {
        site.code = session->GetResultCode();
        site.message = session->GetResultMessage();
        if (int32_t const cut = site.message.indexOf(kWithArguments); cut >= 0) site.message.truncate(cut);
    }
    for (OPExecState const* at = s; at; at = at->parent) {
        OPDocumentRec const* document = nullptr;
        LineAndPosition where{};
        if (!SourcePositionOf(at, document, where)) continue;
        site.located = true;
        site.file = document->GetName();
        site.line = where.line;
        site.position = where.position;
        break;
    }
    tFailure = std::move(site);
}

}  // namespace orvik

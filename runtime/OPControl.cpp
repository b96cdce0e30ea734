// Control transfer out of protected ranges, failure and abort handling, and failure messages.
#include "runtime/OPControl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "compiler/ByteCodeVerifier.h"
#include "compiler/CodeBuffer.h"
#include "compiler/OPDocumentRec.h"
#include "foundation/CharBuffer.h"
#include "runtime/FailureSite.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

SiteSettings gGlobalSettings;

bool Covers(handler_rec_t const& h, unsigned int p) {
    return h.begin <= p && p < h.end;
}

// Runs one handler's code in `s`. Handler records come with the code and may come from outside the
// compiler: a range that leaves the code is an illegal instruction.
void RunHandler(OPExecState* s, handler_rec_t const& h) {
    unsigned long long const stop = static_cast<unsigned long long>(h.start) + h.length;
    if (s->codeLimitOf == s->code && stop > s->codeLimit)
        OPRuntimeException::Throw(s, u"illegal instruction", kErrIllegalInstruction);
    s->pc = h.start;
    s->end = h.start + h.length;
    OPExecuteBytes(s);
}

// A container body runs in a state cloned from the enclosing code, handler records and all: only
// the handlers of ranges that end inside the body are the body's own (its protects, and the record
// of the container call that holds the [handle] blocks written in the body). A range that goes on
// past the body covers the container call as well: an abort or a failure reaches it through the tag,
// and the enclosing code runs it itself, so running it here too would run it twice.
bool OwnHandler(OPExecState* s, handler_rec_t const& h) {
    if (!(s->flags.load() & kExecNestedBody)) return true;
    unsigned int from = 0, to = 0;
    if (!OPBodyRange(s, from, to)) return true;
    return h.end <= to;
}

// Runs every handler covering p in s itself; end is restored and the range ends afterwards.
void RunCoveringHandlersAndEnd(OPExecState* s) {
    unsigned int const p = s->pc;
    unsigned int const end = s->end;
    if (s->handlers) {
        for (handler_rec_t const& h : *s->handlers) {
            if (!Covers(h, p) || !OwnHandler(s, h)) continue;
            RunHandler(s, h);
        }
    }
    s->end = end;
    s->pc = end - 1;
}

void AppendOutput(OPExecState* from, OPExecState* to) {
    if (from->output && to->output && from->output != to->output) to->output->OpPlusEq(to, *from->output);
}

// Removes the top entry of a state's operand stack (the position a container call pushed).
void DropTop(OPExecState* s) {
    if (s->stack.empty()) return;
    var_ref_t_* r = s->stack.back();
    s->stack.pop_back();
    ReleaseVariantRef(s, &r);
}

// The depths this thread found last, with the codes they were found in: a loop whose protects
// handle a failure in each pass works each depth out once, also when the failures alternate between
// a few codes (the page's and a called tag's). The code's bytes and handler records are compared,
// so code made again where freed code was is never taken for it; larger code is not kept.
constexpr std::size_t kKnownCodeCap = 1 << 20;
constexpr std::size_t kKnownCodes = 4;
struct KnownDepths {
    std::vector<unsigned char> code;
    std::vector<handler_rec_t> handlers;
    std::size_t constants = 0;
    std::vector<std::pair<unsigned int, int>> depths;  // offset, depth
};
// Most recently used first.
thread_local std::vector<KnownDepths> tKnown;

bool SameHandlers(std::vector<handler_rec_t> const& kept, std::list<handler_rec_t> const* handlers) {
    if (kept.size() != (handlers ? handlers->size() : 0)) return false;
    if (!handlers) return true;
    std::size_t i = 0;
    for (handler_rec_t const& h : *handlers) {
        handler_rec_t const& k = kept[i++];
        if (k.begin != h.begin || k.end != h.end || k.start != h.start || k.length != h.length) return false;
    }
    return true;
}

int KnownDepthAt(unsigned char const* code, std::size_t length, std::size_t constants,
                 std::list<handler_rec_t> const* handlers, unsigned int at) {
    if (length > kKnownCodeCap) return StackDepthAt(code, length, constants, handlers, at);
    std::vector<KnownDepths>& all = tKnown;
    std::size_t i = 0;
    while (i < all.size() &&
           !(all[i].code.size() == length && all[i].constants == constants &&
             std::memcmp(all[i].code.data(), code, length) == 0 && SameHandlers(all[i].handlers, handlers)))
        ++i;
    if (i == all.size()) {
        if (all.size() < kKnownCodes) all.emplace_back();
        i = all.size() - 1;
        KnownDepths& fresh = all[i];
        fresh.code.assign(code, code + length);
        fresh.handlers.clear();
        if (handlers) fresh.handlers.assign(handlers->begin(), handlers->end());
        fresh.constants = constants;
        fresh.depths.clear();
    }
    std::rotate(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i),
                all.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    KnownDepths& known = all.front();
    for (auto const& [offset, depth] : known.depths)
        if (offset == at) return depth;
    int const depth = StackDepthAt(code, length, constants, handlers, at);
    known.depths.emplace_back(at, depth);
    return depth;
}

// The code behind a handled failure goes on with the operands it finds when its protected range ends
// normally: what the failed expression had pushed (the operands before the failing one, a call's
// name) is let go, or an enclosing loop would take it for its counter. The depth is the one the code
// has at `at` wherever it is reached from; unknown (code that does not check), nothing is let go.
void CutStackAt(OPExecState* s, unsigned int at) {
    if (s->stack.empty() || !s->code) return;
    unsigned int const length = s->codeLimitOf == s->code ? std::max(s->codeLimit, s->end) : s->end;
    int const depth = KnownDepthAt(s->code, length, s->constants ? s->constants->size() : 0, s->handlers, at);
    if (depth < 0) return;
    while (s->stack.size() > static_cast<std::size_t>(depth)) DropTop(s);
}

void EscapeControls(icu::UnicodeString& text) {
    text.findAndReplace(u"\t", u"\\t");
    text.findAndReplace(u"\n", u"\\n");
    text.findAndReplace(u"\r", u"\\r");
}

bool IsLoginName(Variant const* v) {
    Variant const* t = v ? v->GetReferenceDeep() : nullptr;
    if (!t || t->type != kStringType || !t->text) return false;
    return t->text->caseCompare(u"-username", U_FOLD_CASE_DEFAULT) == 0 ||
           t->text->caseCompare(u"-password", U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

SiteSettings* GetSiteSettings(OPExecState*) {
    return &gGlobalSettings;
}

bool OPExecState::WasHalted() {
    unsigned int const f = flags.load(std::memory_order_relaxed);
    if (f & kExecAborted) return true;
    if ((f & kExecFailed) && !(f & kExecHandlerRunning)) return true;
    if (f & kExecUnwinding) return true;
    if (session) {
        SessionInfo* root = SessionInfo::GetRootSession(session);
        if (root && root->IsShutdown()) {
            flags.fetch_or(kExecAborted);
            return true;
        }
    }
    return false;
}

int OPGetCurrentDebugLevel(OPExecState* s) {
    for (; s; s = s->parent)
        if (s->errorLevel != -1) return s->errorLevel;
    return GetSiteSettings(nullptr)->Get(SiteSettings::kErrorLevel);
}

void OPHandleCtrl(OPExecState* s, int delta) {
    unsigned int const p = s->pc;
    unsigned int const end = s->end;
    unsigned int const target = p + static_cast<unsigned int>(delta);
    if (s->handlers) {
        for (handler_rec_t const& h : *s->handlers) {
            if (!Covers(h, p) || !(h.end < target)) continue;
            RunHandler(s, h);
        }
    }
    s->end = end;
    s->pc = target;
}

void OPHandleHalt(OPExecState* s, OPExecState* inner) {
    unsigned int const f = s->flags.load();
    if (f & kExecAborted)
        OPHandleAbort(s, inner);
    else if (f & kExecFailed)
        OPHandleFailure(s, inner);
}

void OPHandleAbort(OPExecState* s, OPExecState* inner) {
    OPNeedCallScope(s);
    NoteFailure(s, true);
    s->flags.fetch_or(kExecAborted | kExecHandlerRunning);
    if (s->parent) s->parent->flags.fetch_or(kExecAborted);
    if (inner && inner->returnValue && s->output) s->output->OpPlusEq(s, *inner->returnValue);
    RunCoveringHandlersAndEnd(s);
}

void OPHandleReturn(OPExecState* s) {
    if (s->flags.load() & kExecReturning) return;
    RunCoveringHandlersAndEnd(s);
}

void OPHandleReturnContainer(OPExecState* s) {
    OPHandleReturn(s);
}

void OPHandleFailure(OPExecState* s, OPExecState* inner) {
    unsigned int const halted = s->flags.load() & (kExecAborted | kExecUnwinding);
    // A handler run on abort ends at its failure: what failed pushed nothing for the code after it,
    // and the abort goes on.
    if (halted & kExecAborted) s->pc = s->end - 1;
    if (halted) return;
    OPNeedCallScope(s);
    NoteFailure(s);
    // A container call that hands on its body's failure adds no lines: the body's says where it arose.
    bool const bodyFailed = inner && (inner->flags.fetch_and(~kExecBodyFailed) & kExecBodyFailed);
    int const level = bodyFailed ? 0 : OPGetCurrentDebugLevel(s);
    if (inner && !inner->code) {
        if (!inner->session) inner->session = s->session;
        if (level >= 2) DoFailureMsg(inner);
    }
    if (level >= 2) DoFailureMsg(s);

    bool const nested = (s->flags.load() & kExecNestedBody) != 0;
    if (s->handlers) {
        OPExecState t;
        OPExecState* grand = s->parent ? s->parent->parent : nullptr;
        OPExecState const* const from = nested && grand ? grand : s;
        CloneExecState(from, &t);
        if (from != s) {
            t.pc = s->pc;
            t.output = s->output;
        }
        // The handler's code reads the named slots of the code it belongs to.
        t.slotCodeValue = from->codeValue ? from->codeValue : from->slotCodeValue;
        t.runSlotNames = from->runSlotNames;
        t.runSlotNamesOf = from->runSlotNamesOf;
        t.handlers = nullptr;
        t.parent = s->parent;
        t.flags.fetch_or(kExecFailed | kExecHandlerRunning);
        // The handler state hangs below s while it runs, so that the watchdog can abort it too.
        LinkChildState(s, &t);
        t.parent = s->parent;
        struct Relink {
            OPExecState* s;
            OPExecState* t;
            ~Relink() {
                UnlinkChildState(s, t);
                t->parent = nullptr;
            }
        } relink{s, &t};

        unsigned int const p = s->pc;
        bool handled = false;
        for (handler_rec_t const& h : *s->handlers) {
            // A failure that leaves a body goes to the tag that runs it, whose protect is nearer
            // than the enclosing code's.
            if (!Covers(h, p) || !OwnHandler(s, h)) continue;
            RunHandler(&t, h);
            if (!(t.flags.load() & kExecFailed)) {
                handled = true;
                break;
            }
        }
        if (handled) {
            unsigned int const x = t.pc;
            OPExecState* g = grand;
            ForgetFailure();
            if (!nested || !g || x <= g->pc) {
                s->pc = x - 1;
                s->flags.fetch_and(~kExecFailed);
                CutStackAt(s, x);
                return;
            }
            // The handler lies outside the body: the body and its tag unwind, and the enclosing code
            // continues behind the handler without the position its container call pushed.
            OPExecState* body = s;
            for (;;) {
                body->flags.fetch_or(kExecUnwinding);
                if (body->parent) body->parent->flags.fetch_or(kExecUnwinding);
                body->pc = body->end - 1;
                body->flags.fetch_and(~kExecFailed);
                AppendOutput(body, g);
                if (!(g->flags.load() & kExecNestedBody)) break;
                OPExecState* e = g->parent ? g->parent->parent : nullptr;
                if (!e || x <= e->pc) break;
                body = g;
                g = e;
            }
            g->pc = x - 1;
            g->flags.fetch_and(~kExecFailed);
            DropTop(g);
            CutStackAt(g, x);
            return;
        }
    }
    // The range ends and the failure goes to the parent; a body's text is passed on by the tag's
    // run of it (OPBodyRunner's callers), and the enclosing code goes on from its own call.
    s->pc = s->end - 1;
    // A handler's own failure ends the handler only: its state hangs from the caller of the code it
    // handles for, which must not take the failure as its own (the protect may still clear it).
    bool const handlerState = !s->handlers && (s->flags.load() & kExecHandlerRunning) && !nested;
    if (s->parent && !handlerState) s->parent->flags.fetch_or(kExecFailed);
}

LineAndPosition GetLineAndPosition(char const* text, unsigned int offset) {
    LineAndPosition r{1, 0};
    if (!text) return r;
    while (offset > 0 && *text) {
        char const c = *text++;
        if (c == '\r' || c == '\n') {
            ++r.line;
            r.position = 0;
            // CR LF is one break: the LF is consumed with it.
            if (c == '\r' && *text == '\n') {
                ++text;
                --offset;
            }
        }
        ++r.position;
        if (offset > 0) --offset;
    }
    return r;
}

void appendParam(OPExecState* s, Variant const* v, icu::UnicodeString& out) {
    if (!v) {
        out += u"NULL";
        return;
    }
    while (v->type == kReferenceType && v->GetReference()) {
        out += u"@";
        v = v->GetReference();
    }
    if (v->type == kNullType) {
        out += u"NULL";
    } else if (v->IsA(kString) && !(v->flags.load() & kVarKeyword)) {
        out += u"'";
        out += *v->GetStringT(s);
        out += u"'";
    } else {
        out += *v->GetStringT(s);
    }
}

bool SourcePositionOf(OPExecState const* s, OPDocumentRec const*& document, LineAndPosition& where) {
    OPDocumentRec* doc = s ? s->document : nullptr;
    if (!doc) return false;
    Variant const* codeValue = s->codeValue ? s->codeValue->GetReferenceDeep() : doc->GetData();
    var_code_t_ const* code = codeValue && codeValue->type == kCodeType ? codeValue->GetCode() : nullptr;
    CharBuffer const* offsets = code ? code->debugOffsets : nullptr;
    CharBuffer const* source = doc->GetSource();
    if (!offsets || !source || !source->Data()) return false;
    // Records of two native 32-bit words, ascending by code offset.
    int const count = offsets->Length() / 8;
    auto at = [&](int i) {
        DebugOffset d;
        std::memcpy(&d.offset, offsets->Data() + 8 * i, 4);
        std::memcpy(&d.position, offsets->Data() + 8 * i + 4, 4);
        return d;
    };
    int lo = 0, hi = count;
    while (lo < hi) {
        int const mid = lo + (hi - lo) / 2;
        if (static_cast<unsigned int>(at(mid).offset) < s->currentInstruction)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo >= count || static_cast<unsigned int>(at(lo).offset) != s->currentInstruction) return false;
    int const position = at(lo).position;
    if (position < 0 || position > source->Length()) return false;
    where = GetLineAndPosition(source->Data(), static_cast<unsigned int>(position));
    document = doc;
    return true;
}

void DoFailureMsg(OPExecState* s) {
    if (!s || !s->session) return;
    SessionInfo* session = s->session;
    icu::UnicodeString text(session->GetResultMessage());
    text += u"\r\n at: ";
    if (UChar const* name = s->name.load()) text += name;

    Variant const* params = OPCallParams(s) ? s->params->GetReferenceDeep() : nullptr;
    var_list_t_ const* list = params && params->type == kArrayType ? params->GetArray() : nullptr;
    if (list && list->size() > 0) {
        icu::UnicodeString items;
        for (unsigned int i = 0; i < list->size(); ++i) {
            if (i > 0) items += u", ";
            Variant const* e = (*list)[i].Get();
            Variant const* et = e ? e->GetReferenceDeep() : nullptr;
            var_pair_t_ const* pair = et && et->type == kPairType ? et->GetPair() : nullptr;
            if (pair) {
                appendParam(s, pair->first.Get(), items);
                items += u"=";
                if (IsLoginName(pair->first.Get()))
                    items += u"*****";
                else
                    appendParam(s, pair->second.Get(), items);
            } else {
                appendParam(s, e, items);
            }
        }
        EscapeControls(items);
        text += kWithParams;
        text += items;
    }

    OPDocumentRec const* doc = nullptr;
    LineAndPosition lp{};
    if (SourcePositionOf(s, doc, lp)) {
        if (!s->name.load() || doc->GetName() != icu::UnicodeString(s->name.load())) {
            text += u" in file: ";
            text += doc->GetName();
        }
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%u", lp.line);
        text += u" on line: ";
        text += icu::UnicodeString(numbers, -1, US_INV);
        std::snprintf(numbers, sizeof numbers, "%u", lp.position);
        text += u" at position: ";
        text += icu::UnicodeString(numbers, -1, US_INV);
    }
    session->SetResultMessage(text.getTerminatedBuffer());
}

}  // namespace orvik

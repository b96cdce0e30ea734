#include "runtime/PrivateVar.h"

#include <exception>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "value/Variant.h"

namespace orvik {

namespace {

UChar const kAtEndStateName[] = u"_at_end";

void RunAtEndHandlers(SessionInfo* session) {
    Variant* vars = session->GetVariables();
    if (!vars) return;
    vars = vars->GetReferenceDeep();
    if (vars->type != kMapType) return;

    // Held counted for the whole run: a handler may replace or erase "_at_end".
    var_ref_t_ handlers;
    {
        StSessionWriteLock hold(session);
        var_ref_t_* entry = MapFind(vars, kAtEndName);
        if (!entry) return;
        entry->AssureVar(nullptr);
        handlers = *entry;
    }
    var_list_t_ const* list = handlers->GetArray();
    if (!list || list->size() == 0) return;

    TExecState state(nullptr);
    state.session = session;
    state.name = kAtEndStateName;
    var_ref_t_ result;
    result.Set(NewVariant(&state), &state);

    // The list is looked up again for every handler, since a handler may change it.
    for (unsigned int i = 0;; ++i) {
        list = handlers->GetArray();
        if (!list || i >= list->size()) break;
        var_ref_t_ handler = (*list)[i];
        if (handler.IsEmpty()) continue;
        {
            TExecState call(&state);
            call.name = kAtEndStateName;
            call.returnValue = result.Get();
            // Every handler runs: the outcome of one, failure or exception, does not stop the rest.
            try {
                OPInvokeInstance(&call, handler.Get(), false, 0);
            } catch (osException const&) {
            } catch (std::exception const&) {
            }
        }
        result->Init();
        handler.Remove(&state);
    }
    result.Remove(&state);
    if (var_list_t_* items = const_cast<var_list_t_*>(handlers->GetArray())) items->clear(&state);
    handlers.Remove(&state);
}

}  // namespace

bool AtEnd::HasNothingToRun() const {
    Variant* vars = fSession->GetVariables();
    if (!vars) return true;
    vars = vars->GetReferenceDeep();
    if (vars->type != kMapType) return true;
    StSessionReadLock hold(fSession);
    // Asked twice a request of the root's own map; a site's map is shared with other threads.
    var_ref_t_ const* entry = fSession->IsSiteSession()
                                  ? MapFind(vars, kAtEndName)
                                  : FindStandardEntry(MapOf(vars), StandardEntry::kAtEnd, false);
    if (!entry) return true;
    // An empty entry is given its value as a run would.
    if (!entry->Get()) return false;
    var_list_t_ const* list = entry->Get()->GetArray();
    return !list || list->size() == 0;
}

void AtEnd::Discard(AtEnd* runner) {
    if (!runner) return;
    runner->fSession = nullptr;
    delete runner;
}

AtEnd::~AtEnd() {
    if (!fSession) return;
    try {
        RunAtEndHandlers(fSession);
    } catch (...) {
        // Nothing may leave a destructor.
    }
}

}  // namespace orvik

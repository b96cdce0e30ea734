#include "tags/database/InlineTag.h"

#include <memory>
#include <string>

#include "data/DataSourceRegistry.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurityCheck.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/ActionRecords.h"
#include "runtime/LoopCounters.h"
#include "runtime/OPExecState.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

using dbtags::kRecordCount;

constexpr char kNoDatabaseName[] = "No database name was provided.";
constexpr char kNoTableName[] = "No table name was provided.";
// Names beyond this many bytes are cut in the refusal line.
constexpr int kLoggedNameBytes = 400;

bool Empty(CharBuffer const* name) {
    return !name || name->Length() == 0;
}

// A name for the log: at most kLoggedNameBytes bytes (never inside a UTF-8 sequence), then "...".
std::string LoggedName(CharBuffer const& name) {
    if (!name.Data()) return std::string();
    std::string text(name.Data(), static_cast<std::size_t>(name.Length()));
    if (text.size() <= static_cast<std::size_t>(kLoggedNameBytes)) return text;
    std::size_t cut = kLoggedNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

// The child context of an unnamed inline: below the caller's, sharing its page variables. Its body's
// halt tests, a few per listed row, find the request's root through the kept hint.
std::unique_ptr<SessionInfo> ChildContext(SessionInfo* session) {
    auto child = std::make_unique<SessionInfo>(session);
    child->KeepRootHint();
    if (Variant* own = child->GetVariables())
        if (Variant* callers = session->GetVariables()) own->SetReference(callers);
    return child;
}

// Authentication, resolution, the name checks, the security check and the action, as far as the
// request's result code lets them go. The name checks throw; every other failure is left in the
// request's result code for the body to see.
void RunAction(SessionInfo* working) {
    OXRequestSetup(working, true, false);
    DataSourceRec* source = SessionDataSourceRec(working);
    DatabaseRec* database = SessionDatabaseRec(working);
    TableRec* table = SessionTableRec(working);
    HostRec* host = SessionHostRec(working);
    DataSourceRegistry* registry = GetDataSourceRegistry();
    bool const resolved = registry && registry->GetDatabaseInfo(working, source, database, table, host);

    WebInputParams const* input = SessionInput(working);
    if (!resolved && input && input->fAction != kActionNothing) {
        bool const noDatabase = Empty(input->GetDBName());
        bool const noTable = Empty(input->GetTableName());
        if (noDatabase && !noTable)
            throw OPWhatShouldReallyBeAnOCAPIReturnCode(kNoDatabaseName, kErrInvalidParam);
        if (!noDatabase && noTable && input->fAction != kActionShow)
            throw OPWhatShouldReallyBeAnOCAPIReturnCode(kNoTableName, kErrInvalidParam);
    }
    if (working->GetResultCode() != 0) return;

    int code = OXSecurityCheck(working);
    if (code != 0) {
        osLogMessage(1, "Security check failed for database %s and table %s",
                     LoggedName(SessionDatabaseRec(working)->fName).c_str(),
                     LoggedName(SessionTableRec(working)->fName).c_str());
    } else {
        code = working->DoDBActivity(nullptr);
    }
    if (code != 0) working->SetResultCode(code);
}

}  // namespace

Variant* FindInlineName(Variant const* parameters, bool nested) {
    if (!parameters) return nullptr;
    parameters = parameters->GetReferenceDeep();
    if (parameters->type != kArrayType) return nullptr;
    var_list_t_ const* elements = parameters->GetArray();
    if (!elements) return nullptr;
    for (var_ref_t_ const& slot : *elements) {
        Variant const* element = slot.Get() ? slot.Get()->GetReferenceDeep() : nullptr;
        if (!element) continue;
        if (nested && element->type == kArrayType) {
            if (Variant* found = FindInlineName(element, false)) return found;
            continue;
        }
        if (element->type != kPairType) continue;
        var_pair_t_ const* pair = element->GetPair();
        Variant const* name = pair && pair->first.Get() ? pair->first.Get()->GetReferenceDeep() : nullptr;
        if (!name || name->type != kStringType) continue;
        icu::UnicodeString const* text = name->GetStringT(nullptr);
        if (!text || text->caseCompare(icu::UnicodeString(u"-inlinename"), U_FOLD_CASE_DEFAULT) != 0)
            continue;
        Variant* value = pair->second.Get();
        return value ? value->GetReferenceDeep() : nullptr;
    }
    return nullptr;
}

char const* InlineTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void InlineTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = dbtags::StateOf(tag);
    Variant* parameters = state ? state->params : nullptr;

    Variant const* nameValue = FindInlineName(parameters, true);
    icu::UnicodeString const name = nameValue ? dbtags::TextOf(nameValue, state) : icu::UnicodeString();

    // Declared in the order they are undone: the counter, then the swap, then the child context.
    std::unique_ptr<SessionInfo> child = nameValue ? nullptr : ChildContext(session);
    SessionInfo* working = child ? child.get() : session;
    // A message left by an earlier failure would otherwise stand beside this action's code.
    working->SetResultCode(0);
    working->SetResultMessage(u"");
    StSwapParams swap(working, name);

    if (WebInputParams* input = SessionInput(working)) input->Reset();
    if (WebOutputParams* result = SessionOutput(working)) result->Reset();
    if (Variant const* list = parameters ? parameters->GetReferenceDeep() : nullptr;
        list && list->type == kArrayType)
        ProcessKeywordParams(list->GetArray(), working, true);

    RunAction(working);

    StLoopCounter record(working, kRecordCount, state);
    record.Set(1);
    // do has no body.
    if (dbtags::TextOf(tag->value.Get(), state).caseCompare(icu::UnicodeString(u"do"), U_FOLD_CASE_DEFAULT) !=
        0)
        FormatChildren(state, output, working);
}

SubstitutionTag* InlineTag::NewInlineTag() {
    return new InlineTag;
}

int InlineName::operator()(SessionInfo* session, icu::UnicodeString*, icu::UnicodeString* value) {
    if (session && value) session->GetOutputParams(icu::UnicodeString(*value).getTerminatedBuffer());
    return 0;
}

CommandTag* InlineName::NewInlineNameTag() {
    return new InlineName;
}

void InlineTag::Register(TagRegistry* registry) {
    registry->RegTag("inline", &NewInlineTag, "", kTagRegContainer);
    registry->RegTag("with", &NewInlineTag, "", kTagRegContainer);
    registry->RegTag("do", &NewInlineTag, "", 0);
    registry->RegTag("inlinename", &InlineName::NewInlineNameTag, "");
}

}  // namespace orvik

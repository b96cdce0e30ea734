#include "tags/database/FieldTag.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "data/TagRegistry.h"
#include "foundation/SameBytes.h"
#include "records/WebOutputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

char const* FieldTag::GetModuleName() const {
    return dbtags::kModuleName;
}

namespace {

// What a call names: the field and the two position keywords, from the call node or straight from
// the argument list alike (references followed).
struct FieldCall {
    Variant const* name = nullptr;
    Variant const* recordIndex = nullptr;
    Variant const* portalIndex = nullptr;
};

// Whether `name` is the keyword `dashed` ("-recordIndex") or the same without its dash, without case.
bool IsKeyword(Variant const* name, icu::UnicodeString const& dashed, OPExecState* state) {
    if (!name || name->type != kStringType) return false;
    icu::UnicodeString const* text = name->GetStringT(state);
    return text &&
           (text->caseCompare(dashed, U_FOLD_CASE_DEFAULT) == 0 ||
            text->caseCompare(0, text->length(), dashed, 1, dashed.length() - 1, U_FOLD_CASE_DEFAULT) == 0);
}

icu::UnicodeString const& RecordIndexWord() {
    static icu::UnicodeString const word(true, u"-recordIndex", -1);
    return word;
}

icu::UnicodeString const& PortalIndexWord() {
    static icu::UnicodeString const word(true, u"-portalindex", -1);
    return word;
}

// Whether the name is a related field's, "portal::field" (a "::" anywhere in it).
bool NamesRelatedField(icu::UnicodeString const& name) {
    UChar const* units = name.getBuffer();
    std::int32_t const length = name.length();
    if (!units) return false;
    for (std::int32_t i = 1; i < length; ++i)
        if (units[i] == u':' && units[i - 1] == u':') return true;
    return false;
}

// Where a call's answer comes from: the result set and the cell's position. False when the call
// answers nothing (no name, no result, no such field).
struct FieldCell {
    WebOutputParams* result = nullptr;
    long row = 0;
    long related = 0;
    long column = 0;
    bool repeats = false;
    long repetitions = 0;
};

// What a call site found of its field in a result set, kept per thread: the same call asks for the
// same name row after row. It holds for the set it was found in (its serial) and for the name as it
// was spelt then, compared unit by unit, so a name in a variable that changes is found again. A name
// longer than the note holds is looked up every time.
struct FoundField {
    void const* site;
    WebOutputParams const* result;
    std::uint64_t serial;
    long column;
    long repetitions;
    bool related;
    bool repeats;
    std::uint8_t length;
    UChar name[40];
};
constexpr std::size_t kFoundFields = 64;
thread_local FoundField tFoundFields[kFoundFields];

bool SameName(FoundField const& found, icu::UnicodeString const& name) {
    std::int32_t const length = name.length();
    if (length != found.length) return false;
    UChar const* units = name.getBuffer();
    // Field names are short: compared without a call.
    return units && SameBytes(units, found.name, static_cast<std::size_t>(length) * sizeof(UChar));
}

// FindField when the site's slot holds another site, set or name: the field looked up and noted in
// the slot.
[[gnu::noinline]] FoundField const* FindFieldAgain(FoundField& found, void const* site,
                                                   icu::UnicodeString const& name,
                                                   WebOutputParams const& result) {
    long column = 0;
    if (result.GetFieldNum(name, &column) != 0) return nullptr;
    std::int32_t const length = name.length();
    bool const kept = length <= static_cast<std::int32_t>(std::size(found.name)) && name.getBuffer();
    found.site = kept ? site : nullptr;
    found.result = &result;
    found.serial = result.Serial();
    found.column = column;
    // Only a related field ("portal::field") reads the portal's row.
    found.related = NamesRelatedField(name);
    found.repeats = result.GetRepeats(column);
    found.repetitions = result.GetRepeatSize(column);
    found.length = kept ? static_cast<std::uint8_t>(length) : 0;
    if (kept) std::copy(name.getBuffer(), name.getBuffer() + length, found.name);
    return &found;
}

// The field `name` of `result`, asked at `site`; null when the set has no such field. Inline: asked
// at every listed cell.
[[gnu::always_inline]] inline FoundField const* FindField(void const* site, icu::UnicodeString const& name,
                                                          WebOutputParams const& result) {
    auto const at = reinterpret_cast<std::uintptr_t>(site);
    FoundField& found = tFoundFields[(at * 0x9E3779B97F4A7C15ull) >> 58];
    if (found.site == site && found.result == &result && found.serial == result.Serial() &&
        SameName(found, name))
        return &found;
    return FindFieldAgain(found, site, name, result);
}

// The current result set as dbtags::OutputOf finds it, read in place when the context keeps its own
// sets and has made its result already (a context sharing its parent's sets asks the parent).
WebOutputParams* CurrentResult(SessionInfo* session) {
    if (!(session->GetFlags() & kSessionSharesParams)) {
        Variant const* own = session->GetCurrentSets().fOutput;
        if (own && own->type == kDBOutputType) return static_cast<WebOutputParams*>(own->value.payload);
    }
    return dbtags::OutputOf(session);
}

// On the road of every listed row: it looks up only the stacks the field needs, so a call allocates
// nothing.
bool Locate(FieldCall const& call, SessionInfo* session, OPExecState* state, FieldCell& cell) {
    icu::UnicodeString const* name = call.name ? call.name->GetStringT(state) : nullptr;
    if (!name || name->isEmpty()) return false;
    cell.result = CurrentResult(session);
    FoundField const* field = cell.result ? FindField(call.name, *name, *cell.result) : nullptr;
    if (!field) return false;
    cell.column = field->column;
    cell.repeats = field->repeats;
    cell.repetitions = field->repetitions;
    bool const related = field->related;
    cell.row = dbtags::LoopCount(session, dbtags::kRecordCount);
    cell.related = related ? dbtags::LoopCount(session, dbtags::kRelatedCount) : 0;
    if (call.recordIndex) cell.row = static_cast<long>(call.recordIndex->GetInt64() - 1);
    if (call.portalIndex) cell.related = static_cast<long>(call.portalIndex->GetInt64() - 1);
    return true;
}

// A row the data source gave as plain texts answers the cell's text (or null: a length of -1)
// without making the value or the row's columns.
bool PlainText(FieldCell const& cell, UChar const** text, std::int32_t* length) {
    return cell.related == 0 && !cell.repeats && cell.repetitions <= 1 &&
           cell.result->GetPlainText(cell.row, cell.column, text, length);
}

void Answer(FieldCall const& call, Variant* output, SessionInfo* session, OPExecState* state) {
    FieldCell cell;
    if (!Locate(call, session, state, cell)) return;
    // Only a field of several repetitions is read at the repeating loop's repetition; a repeating
    // field shows its first.
    long const repeat =
        !cell.repeats && cell.repetitions > 1 ? dbtags::LoopCount(session, dbtags::kRepeatCount) : 0;

    // A plain text answers a frozen copy of the value the row would make, a string or null.
    UChar const* text = nullptr;
    std::int32_t length = 0;
    if (output->type == kNullType && !(output->flags.load() & (kVarFrozenType | kVarFrozenValue)) &&
        PlainText(cell, &text, &length)) {
        unsigned int frozen = kVarFrozenType | kVarFrozenValue;
        if (length >= 0) {
            output->SetTerminatedString(text, length, state);
            frozen |= kVarTextCached;
        }
        output->flags.fetch_or(frozen, std::memory_order_release);
        return;
    }
    var_list_t_* values = dbtags::FieldValues(cell.result, cell.row, cell.related, cell.column, repeat);
    if (!values || values->size() == 0 || !values->front().Get()) {
        dbtags::SetText(output, icu::UnicodeString());
    } else if (values->size() == 1) {
        output->SetReference(values->front().Get());
    } else {
        dbtags::SetText(output, dbtags::JoinedText(*values, dbtags::JoinSeparator(session), state));
    }
}

}  // namespace

void FieldTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = dbtags::StateOf(tag);
    FieldCall call;
    call.name = dbtags::NodeName(tag, 0);
    if (tag->ParamCount() > 1) {
        call.recordIndex = dbtags::NodeKeyword(tag, RecordIndexWord().getBuffer(), state);
        call.portalIndex = dbtags::NodeKeyword(tag, PortalIndexWord().getBuffer(), state);
    }
    Answer(call, output, session, state);
}

// The call node's reading of the arguments, without the node: a plain argument is its own name part,
// a pair gives its name and value. An argument the node would read otherwise (an empty slot, a pair
// missing a part) leaves the call to Format.
bool FieldTag::FormatArguments(var_list_t_* arguments, Variant* output, OPExecState* state) {
    SessionInfo* session = state ? state->session : nullptr;
    if (!arguments || arguments->size() == 0 || !output || !session) return false;
    FieldCall call;
    unsigned int const count = arguments->size();
    for (unsigned int i = 0; i < count; ++i) {
        var_ref_t_ const& slot = (*arguments)[i];
        if (slot.IsEmpty()) return false;
        Variant const* element = slot->GetReferenceDeep();
        Variant const* name = element;
        Variant const* value = nullptr;
        if (element->type == kPairType) {
            var_pair_t_ const* pair = element->GetPair();
            if (!pair || !pair->first.Get() || !pair->second.Get()) return false;
            name = pair->first.Get()->GetReferenceDeep();
            value = pair->second.Get()->GetReferenceDeep();
        }
        if (i == 0) call.name = name;
        if (count < 2 || !value || value->type == kNullType) continue;
        if (!call.recordIndex && IsKeyword(name, RecordIndexWord(), state)) call.recordIndex = value;
        if (!call.portalIndex && IsKeyword(name, PortalIndexWord(), state)) call.portalIndex = value;
    }
    Answer(call, output, session, state);
    return true;
}

// A plain name alone: the cell's text straight from a row of plain texts, nothing when the call
// answers nothing. Written out at every listed cell, so it reads only what a plain field of the row
// needs: Locate's road without the position keywords, and the related count only for a related field.
bool FieldTag::AnswerText(Variant const* argument, OPExecState* state, UChar const** text,
                          std::int32_t* length) {
    SessionInfo* session = state ? state->session : nullptr;
    if (!argument || !session || argument->type != kStringType || !text || !length) return false;
    icu::UnicodeString const* name = argument->GetStringT(state);
    WebOutputParams const* result = name && !name->isEmpty() ? CurrentResult(session) : nullptr;
    FoundField const* field = result ? FindField(argument, *name, *result) : nullptr;
    if (!field) {
        *text = nullptr;
        *length = -1;
        return true;
    }
    if (field->repeats || field->repetitions > 1 ||
        (field->related && dbtags::LoopCount(session, dbtags::kRelatedCount) != 0))
        return false;
    return result->GetPlainText(dbtags::LoopCount(session, dbtags::kRecordCount), field->column, text,
                                length);
}

SubstitutionTag* FieldTag::NewFieldTag() {
    return new FieldTag;
}

void FieldTag::Register(TagRegistry* registry) {
    registry->RegTag("field", &NewFieldTag, "", 0);
    registry->RegTag("column", &NewFieldTag, "", 0);
}

}  // namespace orvik

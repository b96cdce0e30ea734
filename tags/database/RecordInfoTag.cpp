/*
 * Answers facts about the current action from its input and output sets, and takes in the keywords
 * that name its key field. Format matches the tag's own name against kNames, works out the shown
 * range and then switches on the Info it found, so one class serves all the names in the table.
 * KeyFieldTag writes the key into the action's input set, and Format reads it back from there
 * through FirstKey. The same table drives registration, so a name added to it is both registered
 * and recognised.
 */
#include "tags/database/RecordInfoTag.h"

#include <cctype>
#include <string>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionKeywords.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// Aliases share a value here: the table's thirteen names lead to these ten cases. A new value
// needs a row in kNames and a case in Format.
enum class Info {
    kShownFirst,
    kShownLast,
    kFoundCount,
    kShownCount,
    kRecordID,
    kKeyValue,
    kKeyName,
    kTotalRecords,
    kMaxRecords,
    kSkipRecords,
};

struct InfoName {
    char16_t const* name;
    Info info;
};

// The names in the order they are compared.
constexpr InfoName kNames[] = {
    {u"shown_first", Info::kShownFirst},        {u"shown_last", Info::kShownLast},
    {u"found_count", Info::kFoundCount},        {u"shown_count", Info::kShownCount},
    {u"recordid_value", Info::kRecordID},       {u"recid_value", Info::kRecordID},
    {u"total_records", Info::kTotalRecords},    {u"maxrecords_value", Info::kMaxRecords},
    {u"skiprecords_value", Info::kSkipRecords}, {u"keyfield_value", Info::kKeyValue},
    {u"keycolumn_value", Info::kKeyValue},      {u"keyfield_name", Info::kKeyName},
    {u"keycolumn_name", Info::kKeyName},
};

// The first key field, made (empty name, no value, begins-with) when the action has none.
name_value_pair& FirstKey(WebInputParams& input) {
    // Callers get a reference into the action's own list and may assign through it. Even a plain
    // read, such as keyfield_name, adds the empty entry when the list has none.
    FieldPairList& keys = input.GetKeys();
    if (keys.empty()) {
        name_value_pair empty;
        empty.op = kOpBeginsWith;
        keys.push_back(empty);
    }
    return keys[0];
}

// The key field's value when the current record has no id: the action's key value, else the key
// field's value in the current record.
void KeyValue(WebInputParams& input, WebOutputParams& result, SessionInfo* session, Variant* output) {
    name_value_pair& key = FirstKey(input);
    if (key.name.isEmpty()) return;
    // A value given with the action wins over the record's own. An empty one counts as not given
    // and falls through to the lookup by column.
    if (Variant* given = key.value.Get(); given && !given->IsEmpty()) {
        output->SetReference(given);
        return;
    }
    long column = 0;
    if (result.GetFieldNum(key.name, &column) != 0) return;
    // The position carries the related row and the repeat as well as the row, so the value comes
    // from the cell the page is at and not just from its record. Of several values the first is
    // answered.
    dbtags::Position const at = dbtags::CurrentPosition(session);
    var_list_t_* values = dbtags::CellValues(&result, at.row, at.related, column, at.repeat);
    if (!values || values->size() == 0 || !values->front().Get()) return;
    output->SetReference(values->front().Get());
}

}  // namespace

char const* RecordInfoTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void RecordInfoTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    WebInputParams* input = dbtags::InputOf(session);
    WebOutputParams* result = dbtags::OutputOf(session);
    if (!input || !result) return;
    // The tag's value holds the name it was called by; it is compared without regard to case, and
    // an unknown name leaves the output untouched.
    icu::UnicodeString const name = dbtags::TextOf(tag->value.Get(), dbtags::StateOf(tag));
    InfoName const* found = nullptr;
    for (InfoName const& entry : kNames)
        if (name.caseCompare(icu::UnicodeString(entry.name), U_FOLD_CASE_DEFAULT) == 0) {
            found = &entry;
            break;
        }
    if (!found) return;

    long long const skip = input->GetSkipRecs();
    long long const maximum = input->fMaxRecords;
    long long const foundCount = result->fFoundCount;
    // The last record shown, counted from 1 over all found records. With skip 20, maximum 10 and
    // 25 found, the sum 30 is cut to 25, while shown_first is 21. With maximum -1 the range also
    // ends at 25.
    long long last = skip + maximum;
    // "All" records: the range runs to the last one found.
    if (maximum < 0 || last > foundCount || last < 0) last = foundCount;
    // Read from the record stack and not from the general loop stack, so a search_args or
    // sort_args loop inside the records loop does not change which record is meant.
    long const row = dbtags::LoopCount(session, dbtags::kRecordCount);

    switch (found->info) {
        case Info::kShownFirst:
            output->SetInt64(foundCount < 1 ? 0 : skip + 1);
            break;
        case Info::kShownLast:
            output->SetInt64(last);
            break;
        case Info::kFoundCount:
            output->SetInt64(foundCount);
            break;
        case Info::kShownCount:
            // Counts the rows the result really holds, independent of the range worked out above.
            output->SetInt64(result->GetNumRows());
            break;
        case Info::kRecordID:
            output->SetInt64(result->RecordID(row));
            break;
        case Info::kKeyValue:
            // An id of -1 marks a row without one; then the key field's value stands in for it.
            if (long const id = result->RecordID(row); id != -1)
                output->SetInt64(id);
            else
                KeyValue(*input, *result, session, output);
            break;
        case Info::kKeyName:
            dbtags::SetText(output, FirstKey(*input).name);
            break;
        case Info::kTotalRecords:
            output->SetInt64(result->fTotalRecords);
            break;
        case Info::kMaxRecords:
            output->SetInt64(maximum);
            break;
        case Info::kSkipRecords:
            output->SetInt64(skip);
            break;
    }
}

SubstitutionTag* RecordInfoTag::NewRecordInfoTag() {
    return new RecordInfoTag;
}

char const* KeyFieldTag::GetCommandModuleName(CharBuffer*) {
    return dbtags::kModuleName;
}

// The keywords may come in either order, since each fills its own half of the same first key. The
// answer is 0 for unknown names and missing arguments too, so nothing here stops the action.
int KeyFieldTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* input = dbtags::InputOf(session);
    if (!input || !name || !value) return 0;
    auto is = [&](char16_t const* word) {
        return name->caseCompare(icu::UnicodeString(word), U_FOLD_CASE_DEFAULT) == 0;
    };
    if (is(u"keyfield") || is(u"keycolumn")) {
        FirstKey(*input).name = *value;
    } else if (is(u"keyvalue")) {
        FirstKey(*input).value = var_ref_t_(Variant::_NewUString(*value));
        std::string const text = dbtags::Utf8(*value);
        // Just the first byte is tested: "42" sets the record id, while "A42", "-5" and an empty
        // value leave it as it was. The cast is needed because isdigit is undefined for negative
        // values, which bytes of non-ASCII UTF-8 text can be where char is signed.
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
            input->fRecordID = CharBuffer(text.c_str(), static_cast<int>(text.size())).GetInt32();
    }
    return 0;
}

CommandTag* KeyFieldTag::NewKeyFieldTag() {
    return new KeyFieldTag;
}

void RecordInfoTag::Register(TagRegistry* registry) {
    for (InfoName const& entry : kNames) {
        icu::UnicodeString name(entry.name);
        // The buffer belongs to the local string, so the pointer is good only until this pass of
        // the loop ends.
        registry->RegTag(name.getTerminatedBuffer(), &NewRecordInfoTag, u"", 0);
    }
    for (char const* name : {"keyfield", "keycolumn", "keyvalue"})
        registry->RegTag(name, &KeyFieldTag::NewKeyFieldTag, "");
}

}  // namespace orvik

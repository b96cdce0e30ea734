// What a data-source module reads of its action and writes of its results, on the token of a call of
// its data-source function.
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "capi/orvik_conversion.h"
#include "capi/orvik_internal.h"
#include "capi/orvik_support.h"
#include "capi/orvik_value.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

using capi::Guard;
using capi::SessionOf;
using capi::StateOf;

namespace {

// The ASCII codes of the four letters packed into one number, the first letter in the highest
// byte: 0x54, 0x45, 0x58, 0x54.
constexpr unsigned kTextType = 0x54455854;  // 'TEXT'
constexpr char kLatin1[] = "ISO-8859-1";
constexpr char16_t kRowCountMismatch[] =
    u"orvik_addResultRow: The number of input columns in the row did not match the number of actual "
    u"columns.";

// How the texts of the result's character set decode: asked of the text library once per character
// set a thread's rows come in, not per row.
TextDecoding RowDecoding(char const* charset) {
    // The last answer is kept per thread, so it needs no lock. A run of rows in one character set
    // costs a string comparison each; rows that alternate between two sets ask the library every
    // time.
    thread_local std::string last;
    thread_local TextDecoding decoding = TextDecoding::kNone;
    // Tells a first call from a repeated one: without it an empty name would match the still empty
    // `last` and be answered kNone without a lookup.
    thread_local bool known = false;
    if (!known || last != charset) {
        decoding = DecodingOf(charset);
        last = charset;
        known = true;
    }
    return decoding;
}

// Whether a row of the result is a row of plain texts: every column one string of text the library
// decodes (no value list to split it, no bytes value).
bool PlainTexts(TextDecoding decoding, WebOutputParams* output, int count) {
    // With kNone the library cannot decode the text later, so the row has to hold finished values
    // instead of plain text.
    if (decoding == TextDecoding::kNone) return false;
    // The iterator moves along with `i` without an end check, so `count` must not exceed the
    // number of declared types. AddRow compares the two before it asks whether the row is plain.
    auto type = output->fDefaultTypes.begin();
    for (int i = 0; i < count; ++i, ++type)
        if (KeepsBytes(*type)) return false;
    return !output->AnyListValues(count);
}

// The body with the token's request context and its action's sets; -9956 when any is missing.
template <typename Body>
int WithAction(void* token, Body&& body) noexcept {
    // The function is noexcept, so an exception that left it would end the process; that is why
    // the body runs inside Guard. Bodies may take all three of their arguments as present.
    SessionInfo* session = SessionOf(token);
    if (!session) return kErrInvalidParam;
    return Guard([&]() -> int {
        WebInputParams* input = SessionInput(session);
        WebOutputParams* output = SessionOutput(session);
        // Both sets are required even when a body uses one of them: a call that only reads the
        // input still answers the error when the action has no output.
        if (!input || !output) return kErrInvalidParam;
        return body(session, input, output);
    });
}

// Drops the pointers and frees nothing. The type is left as it is, so callers set it themselves; a
// call that fails right after Clear leaves the type its caller passed in.
void Clear(orvik_value_t* record) {
    record->name = nullptr;
    record->nameSize = 0;
    record->data = nullptr;
    record->dataSize = 0;
}

// Copies of the texts, handed out on the token; a `data` equal to `name` shares its copy.
int HandOut(void* token, orvik_value_t* record, char const* name, std::size_t nameSize, char const* data,
            std::size_t dataSize, unsigned type) {
    return capi::HandOut(StateOf(token), record, name, static_cast<std::uint32_t>(nameSize), data,
                         static_cast<std::uint32_t>(dataSize), type);
}

int HandOutText(void* token, orvik_value_t* record, CharBuffer const& text) {
    // A buffer without data is handed on as an empty text of length 0, so HandOut gets a real
    // pointer in either case.
    char const* bytes = text.Data() ? text.Data() : "";
    return HandOut(token, record, bytes, static_cast<std::size_t>(text.Length()), bytes,
                   static_cast<std::size_t>(text.Length()), kTextType);
}

// A new block (new[]) with the ISO-8859-1 bytes of the text and a NUL; null for an empty text. A
// character ISO-8859-1 cannot hold becomes the substitute byte 0x1A, as the converter library writes.
char* Latin1Block(icu::UnicodeString const& text, std::uint32_t* size) {
    *size = 0;
    // No block is made for an empty text, so a caller that needs a string must put "" in its
    // place, as orvik_addDataSourceResultUTF8 does.
    if (text.isEmpty()) return nullptr;
    // The unit count bounds the byte count, since a character takes one or two units and gives one
    // byte. An "a" followed by an emoji is 3 units: 4 bytes are allocated, 2 and the NUL are
    // written, and *size becomes 2, the NUL not counted.
    int32_t const units = text.length();
    char* block = new char[static_cast<std::size_t>(units) + 1];
    int32_t length = 0;
    for (int32_t i = 0; i < units;) {
        UChar32 const c = text.char32At(i);
        // Stepping by whole characters turns a surrogate pair into one substitute byte; stepping
        // by units would write two.
        i += U16_LENGTH(c);
        block[length++] = c <= 0xFF ? static_cast<char>(c) : '\x1A';
    }
    block[length] = 0;
    *size = static_cast<std::uint32_t>(length);
    return block;
}

icu::UnicodeString FromLatin1(char const* text) {
    std::size_t const length = std::strlen(text);
    icu::UnicodeString out;
    // The string is open for direct writing from here until releaseBuffer sets its length; it must
    // not be used in between.
    UChar* units = out.getBuffer(static_cast<int32_t>(length));
    // The cast keeps byte 0xE9 as U+00E9. Where char is signed, a plain copy would extend the sign
    // and store 0xFFE9.
    for (std::size_t i = 0; i < length; ++i) units[i] = static_cast<unsigned char>(text[i]);
    out.releaseBuffer(static_cast<int32_t>(length));
    return out;
}

// The pointer is borrowed from the output's own text, or is the constant when no character set is
// given, so it holds only while that text stays unchanged.
char const* Charset(WebOutputParams const* output) {
    return output->fDefaultCharset.Length() > 0 ? output->fDefaultCharset.Data() : kLatin1;
}

// The head brings the opening quote and the closing one is added here: "The field name '" with
// Total becomes "The field name 'Total'".
icu::UnicodeString Quoted(char16_t const* head, icu::UnicodeString const& name) {
    icu::UnicodeString text(head);
    text += name;
    text += u"'";
    return text;
}

// -3000, and the action failed, when the field's name is beyond ISO-8859-1 or its value beyond the
// data source's character set: a converter would hand over its substitute in place of the text.
int CheckFits(void* token, WebOutputParams const* output, icu::UnicodeString const& name, Variant* value) {
    // Looking at single units is enough, because both halves of a surrogate pair lie above 0xFF.
    // "Größe" passes (0xF6 and 0xDF are its highest units), while "Łódź" is refused at its first
    // unit, 0x141.
    for (int32_t i = 0; i < name.length(); ++i)
        if (name.charAt(i) > 0xFF)
            return RefuseMisfit(SessionOf(token), Quoted(u"The field name '", name),
                                u"the character set of field names, ", kLatin1);
    // A null value or a null output skips this test; FillName passes both as null because it has a
    // name and nothing else to check.
    if (value && output && !TextFits(token, value, Charset(output)))
        return RefuseMisfit(SessionOf(token), Quoted(u"The value of the field '", name),
                            u"the table's character set ", Charset(output));
    return 0;
}

// Fills the record from a search or key field: its code, its name in ISO-8859-1 (`name` replaces
// it when given), its value for the data source. A name or value that does not fit fails the call
// and the action (CheckFits), the record left empty.
int FillField(void* token, WebOutputParams const* output, name_value_pair const& field, orvik_value_t* record,
              icu::UnicodeString const* name) {
    Clear(record);
    record->type = field.op;
    // This has to come before the conversions below, which would put substitutes into the bytes
    // without failing. Nothing has been allocated here yet, so a refusal has nothing to free.
    if (int const refused = CheckFits(token, output, name ? *name : field.name, field.value.Get()))
        return refused;
    unsigned int length = 0;
    // Starts as true so that a field without a value takes the owned branch below and goes out
    // with null data and size 0.
    bool owned = true;
    char* bytes = nullptr;
    if (Variant* value = field.value.Get())
        bytes = handleExternalConversion(token, value, Charset(output), &length, &owned);
    record->name = Latin1Block(name ? *name : field.name, &record->nameSize);
    if (owned) {
        record->data = bytes;
        record->dataSize = bytes ? length : 0;
        return orvik_handOutValue(token, record);
    }
    // The bytes are the value's own: only the name is the token's to free.
    int const rc = orvik_handOutValue(token, record);
    // Set only after orvik_handOutValue has seen the record, so the token does not take this
    // pointer for one of its blocks. The module may read the bytes only as long as the field's
    // value keeps them.
    record->data = bytes;
    record->dataSize = length;
    return rc;
}

// Fills the record with a field name in both texts (one block) and a code.
int FillName(void* token, icu::UnicodeString const& name, unsigned type, orvik_value_t* record) {
    Clear(record);
    record->type = type;
    if (int const refused = CheckFits(token, nullptr, name, nullptr)) return refused;
    record->name = Latin1Block(name, &record->nameSize);
    int const rc = orvik_handOutValue(token, record);
    // Both texts point at the one block, and the second pointer is set after the hand-out so that
    // the block is handed over once and not freed twice. An empty name leaves both null with size
    // 0.
    record->data = record->name;
    record->dataSize = record->nameSize;
    return rc;
}

// The key field's value as text in the data source's character set (a new block), or null.
char* KeyBytes(void* token, name_value_pair const& key, char const* charset, std::uint32_t* size) {
    *size = 0;
    Variant* value = key.value.Get();
    // A key without a value still goes out with its name and code, its data null and its size 0.
    if (!value) return nullptr;
    unsigned int length = 0;
    bool owned = true;
    char* bytes = handleExternalConversion(token, value, charset, &length, &owned);
    if (bytes && !owned) {
        // A bytes value's own buffer: the record gets a copy of it.
        char* copy = new char[length + 1];
        // FillKey hands over name and data in a single call, so the data must be a block the token
        // can free. FillField differs: it hands over the name alone and lends the bytes. The added
        // NUL is not part of the size.
        std::memcpy(copy, bytes, length);
        copy[length] = 0;
        bytes = copy;
    }
    *size = bytes ? length : 0;
    return bytes;
}

int FillKey(void* token, WebInputParams* input, WebOutputParams const* output, int index,
            orvik_value_t* record) {
    FieldPairList& keys = input->GetKeys();
    // The index is tested before Clear, so a bad index leaves the caller's record as it was.
    if (index < 0 || static_cast<std::size_t>(index) >= keys.size()) return kErrInvalidParam;
    name_value_pair const& key = keys[static_cast<std::size_t>(index)];
    Clear(record);
    record->type = key.op;
    if (int const refused = CheckFits(token, output, key.name, key.value.Get())) return refused;
    record->name = Latin1Block(key.name, &record->nameSize);
    record->data = KeyBytes(token, key, Charset(output), &record->dataSize);
    return orvik_handOutValue(token, record);
}

int AddColumn(void* token, WebOutputParams* output, char const* name, int nullsAllowed, unsigned type,
              unsigned protection, char const** values, int count, bool listed) {
    // A declaration appends one entry to each of several parallel lists, and AddRow later reads
    // type and value list by column position. Leaving out one append would shift the columns that
    // follow, which is why an unlisted column still pushes an unset reference.
    output->AddFieldName(FromLatin1(name));
    output->AddRepeats(false);
    output->AddRepeatSize(0);
    // Only 1 allows nulls; 0 and other numbers such as 2 or -1 do not.
    output->AddNullOK(nullsAllowed == 1);
    output->AddDefaultType(type);
    var_ref_t_ list;
    if (listed) {
        OPExecState* state = StateOf(token);
        list.Set(NewParamArray(state), state);
        var_list_t_* items = list->GetArray();
        // A null array gives an empty list whatever the count says. A null entry becomes an empty
        // text, so the entries after it keep their positions.
        for (int i = 0; values && i < count; ++i) {
            char const* text = values[i] ? values[i] : "";
            // The allowed values are decoded with the result's character set and the column's
            // type, the same pair AddRow uses for the cells.
            var_ref_t_ item(handleInternalConversion(token, text, static_cast<unsigned>(std::strlen(text)),
                                                     Charset(output), type));
            items->push_back(state, item);
        }
    }
    output->fValueLists.push_back(list);
    output->AddProtection(protection);
    return 0;
}

}  // namespace

bool ActionSpeaksUTF8(void* token) {
    SessionInfo* session = SessionOf(token);
    WebOutputParams const* output = session ? SessionOutput(session) : nullptr;
    // A token without a session or an output answers false instead of an error, and so does an
    // action with no character set, since Charset then names ISO-8859-1.
    return output && IsUTF8Charset(Charset(output));
}

ResultRowWriter::ResultRowWriter(void* token) noexcept : fToken(token) {
    WithAction(token, [&](SessionInfo* session, WebInputParams*, WebOutputParams* output) -> int {
        // The writer borrows this pointer (see Charset), so the output's character set must not
        // change while the writer is in use.
        fCharset = Charset(output);
        fDecoding = static_cast<unsigned char>(RowDecoding(fCharset));
        fSession = session;
        // Set last, after the lookups above have succeeded: Add takes a set fOutput as the sign
        // that the writer is usable.
        fOutput = output;
        return 0;
    });
}

bool ResultRowWriter::PlainFor(int count) {
    // The answer is stored beside the count it holds for. It rests on the types and value lists
    // declared at this moment, so columns should be complete before rows are written.
    fPlain = PlainTexts(static_cast<TextDecoding>(fDecoding), fOutput, count);
    fPlainCount = count;
    return fPlain;
}

int ResultRowWriter::Add(char const** data, std::uint32_t const* lengths, int count) noexcept {
    if (!fOutput) return kErrInvalidParam;
    return Guard([&]() -> int { return AddRow(data, lengths, count); });
}

int ResultRowWriter::AddRow(char const** data, std::uint32_t const* lengths, int count) {
    void* const token = fToken;
    WebOutputParams* const output = fOutput;
    // Everything below indexes the declared columns by position, so the count must match exactly.
    // A count of 0 passes when no column was declared, and data and lengths may then be null.
    if (count < 0 || static_cast<std::size_t>(count) != output->fDefaultTypes.size()) {
        fSession->SetResultMessage(kRowCountMismatch);
        return kErrInvalidParam;
    }
    if (count > 0 && (!data || !lengths)) return kErrInvalidParam;
    char const* const charset = fCharset;
    auto const decoding = static_cast<TextDecoding>(fDecoding);
    // The row joins the result only after the checks, so a refused count or a missing array adds
    // no row.
    ResultRow& row = output->fRows.emplace_back();
    if (Plain(count)) {
        // The row keeps the texts; readers make the values they ask for. Bytes that widen unit
        // by unit are written straight into the row's block, a row's cells at once.
        std::size_t const columns = static_cast<std::size_t>(count);
        bool const widens = decoding == TextDecoding::kLatin1 || decoding == TextDecoding::kUTF8;
        if (!widens) {
            std::size_t units = 0;
            // Reserves one unit per byte, null cells counting nothing: lengths 3 and 5 around a
            // null cell give 8 units for 3 columns.
            for (std::size_t i = 0; i < columns; ++i) units += data[i] ? lengths[i] : 0;
            row.ReserveTexts(columns, units, output->PlainBlocks());
        }
        // Built by the first cell that needs it, so a row that widens completely never sets up a
        // converter.
        std::optional<InboundConverter> convert;
        std::size_t i = 0;
        while (i < columns) {
            if (widens) {
                // Answers how many cells it took from `i` on. If it stops early, the cell it
                // stopped at is handled below and the loop returns here for the rest. With five
                // cells and a stop at the third, it takes 2, one goes through the converter, and
                // the next call starts at index 3. The ++i below keeps the loop moving even when
                // it takes none.
                i += row.AddWidened(data + i, lengths + i, columns - i, decoding == TextDecoding::kUTF8,
                                    output->PlainBlocks());
                if (i == columns) break;
            }
            if (!data[i]) {
                row.AddNull();
            } else {
                if (!convert) convert.emplace(token, charset);
                thread_local std::u16string decoded;
                // AppendText adds to what is there, so without this a cell would begin with the
                // text of the one before. The buffer belongs to the thread to reuse its memory
                // from cell to cell.
                decoded.clear();
                convert->AppendText(data[i], lengths[i], decoded);
                row.AddText(decoded.data(), decoded.size());
            }
            ++i;
        }
        return 0;
    }
    InboundConverter convert(token, charset);
    OPExecState* state = StateOf(token);
    row.GetColumns().reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto* column = new ResultColumn;
        row.AddColumn(column);
        unsigned const type = output->fDefaultTypes[static_cast<std::size_t>(i)];
        var_list_t_ const* list = output->GetListValues(i);
        // A column without a list gets exactly one value, commas included: "a,b" stays whole.
        if (!list) {
            column->GetOwnValues()->reserve(state, 1);
            column->AddValue(convert(data[i], lengths[i], type));
            continue;
        }
        // A listed column holds one value per piece between commas; a final comma adds none.
        char const* text = data[i];
        // A null or empty cell leaves a listed column without values, whereas an unlisted column
        // still gets one.
        if (!text || !*text) continue;
        unsigned pieces = 1;
        // An upper bound for the reservation: "a,b," counts 3 pieces although the loop below adds
        // 2 values.
        for (char const* c = text; *c; ++c) pieces += *c == ',' ? 1 : 0;
        column->GetOwnValues()->reserve(state, pieces);
        for (;;) {
            char const* comma = std::strchr(text, ',');
            std::size_t const n = comma ? static_cast<std::size_t>(comma - text) : std::strlen(text);
            column->AddValue(convert(text, static_cast<unsigned>(n), type));
            // Ends at the last comma if nothing follows it, so "a,b," gives a and b, while "a,,b"
            // gives a, an empty value and b. The pieces are found up to the NUL and not by
            // lengths[i], so a listed cell must be NUL-terminated.
            if (!comma || !comma[1]) break;
            text = comma + 1;
        }
    }
    return 0;
}

extern "C" {

int orvik_addDataSourceResult(void* token, char const* name) {
    if (!token || !name) return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        // The list is made with the first name; later calls append to it, so names keep the order
        // of the calls.
        if (!state->resultNames) state->resultNames = new std::vector<CharBuffer>();
        state->resultNames->emplace_back(name, -1);
        return 0;
    });
}

int orvik_addDataSourceResultUTF8(void* token, char const* name) {
    if (!token || !name) return kErrInvalidParam;
    return Guard([&]() -> int {
        std::uint32_t size = 0;
        // Characters beyond ISO-8859-1 become 0x1A here and the call goes on, since CheckFits is
        // not involved. An empty name yields a null block, replaced by "" below because the plain
        // call refuses null.
        char* block = Latin1Block(icu::UnicodeString::fromUTF8(name), &size);
        int const rc = orvik_addDataSourceResult(token, block ? block : "");
        delete[] block;
        return rc;
    });
}

int orvik_getDataSourceName(void* token, orvik_value_t* record, char* flag, orvik_value_t* user) {
    SessionInfo* session = SessionOf(token);
    if (!session || !record) return kErrInvalidParam;
    return Guard([&]() -> int {
        DatabaseRec const* database = SessionDatabaseRec(session);
        int rc = HandOutText(token, record, database->fName);
        if (flag) *flag = database->fAlwaysUseDefaults ? 1 : 0;
        // The user record carries the user name as its name and the password as its data. It is
        // optional, and is filled only when the data source's name was handed out.
        if (user && rc == 0) {
            char const* name = database->fUsername.Data() ? database->fUsername.Data() : "";
            char const* password = database->fPassword.Data() ? database->fPassword.Data() : "";
            rc = HandOut(token, user, name, database->fUsername.Length(), password,
                         database->fPassword.Length(), kTextType);
        }
        return rc;
    });
}

int orvik_getTableName(void* token, orvik_value_t* record) {
    SessionInfo* session = SessionOf(token);
    if (!session || !record) return kErrInvalidParam;
    return Guard([&]() -> int { return HandOutText(token, record, SessionTableRec(session)->fName); });
}

int orvik_getSchemaName(void* token, orvik_value_t* record) {
    if (!record) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        // An action without a schema is no error: the answer is 0 and a text record whose name and
        // data are null.
        if (!input->fSchemaName) {
            Clear(record);
            record->type = kTextType;
            return 0;
        }
        return HandOutText(token, record, *input->fSchemaName);
    });
}

int orvik_getDataHost2(void* token, orvik_value_t* host, orvik_value_t* schema, orvik_value_t* user) {
    SessionInfo* session = SessionOf(token);
    if (!session) return kErrInvalidParam;
    return Guard([&]() -> int {
        HostRec const* record = SessionHostRec(session);
        auto text = [](CharBuffer const& t) { return t.Data() ? t.Data() : ""; };
        int rc = 0;
        // The host goes out as the name and the port as the data. Each of the three records may be
        // null to skip it, and the first failure keeps the later ones from being filled.
        if (host)
            rc = HandOut(token, host, text(record->fName), record->fName.Length(), text(record->fPort),
                         record->fPort.Length(), kTextType);
        if (schema && rc == 0)
            rc = HandOut(token, schema, text(record->fSchema), record->fSchema.Length(), nullptr, 0,
                         kTextType);
        if (user && rc == 0)
            rc = HandOut(token, user, text(record->fUsername), record->fUsername.Length(),
                         text(record->fPassword), record->fPassword.Length(), kTextType);
        return rc;
    });
}

int orvik_getDataHost(void* token, orvik_value_t* host, orvik_value_t* user) {
    if (!host || !user) return kErrInvalidParam;
    // The null skips the schema record; the two others are mandatory here, though optional in
    // orvik_getDataHost2.
    return orvik_getDataHost2(token, host, nullptr, user);
}

int orvik_getSkipRows(void* token, int* count) {
    if (!count) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        *count = static_cast<int>(input->GetSkipRecs());
        return 0;
    });
}

int orvik_getMaxRows(void* token, int* count) {
    if (!count) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        *count = input->fMaxRecords;
        return 0;
    });
}

int orvik_getRowID(void* token, int* id) {
    if (!id) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        *id = input->fRecordID;
        return 0;
    });
}

int orvik_getLogicalOp(void* token, unsigned* op) {
    if (!op) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        *op = input->fLogicalOp;
        return 0;
    });
}

int orvik_getInputColumnCount(void* token, int* count) {
    if (!count) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        *count = static_cast<int>(input->fSearchFields.size());
        return 0;
    });
}

int orvik_getInputColumn(void* token, int index, orvik_value_t* record) {
    if (!record) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams* output) -> int {
        Clear(record);
        // A negative index never reaches GetSearchField. The record is already cleared, so a
        // caller that ignores the error finds no stale pointers in it.
        name_value_pair const* field = index >= 0 ? input->GetSearchField(index) : nullptr;
        if (!field) return kErrInvalidParam;
        return FillField(token, output, *field, record, nullptr);
    });
}

int orvik_findInputColumnW(void* token, unsigned short const* name, orvik_value_t* record) {
    if (!record || !name) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams* output) -> int {
        Clear(record);
        osVector<name_value_pair const*> found;
        input->GetSearchFieldValues(reinterpret_cast<UChar const*>(name), found);
        if (found.empty()) return kErrInvalidParam;
        icu::UnicodeString const given(reinterpret_cast<UChar const*>(name), -1);
        // Of several matching fields the first one answers. The record shows the name as the
        // caller wrote it, and it is this spelling that CheckFits tests.
        return FillField(token, output, *found[0], record, &given);
    });
}

int orvik_findInputColumn(void* token, char const* name, orvik_value_t* record) {
    if (!name) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString wide = FromLatin1(name);
        // The wide call reads up to a NUL, hence the terminated buffer, and `wide` must stay alive
        // until it returns. A null record is refused there.
        return orvik_findInputColumnW(
            token, reinterpret_cast<unsigned short const*>(wide.getTerminatedBuffer()), record);
    });
}

int orvik_getSortColumnCount(void* token, int* count) {
    if (!count) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        *count = static_cast<int>(input->fSortFields.size());
        return 0;
    });
}

int orvik_getSortColumn(void* token, int index, orvik_value_t* record) {
    if (!record) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        Clear(record);
        if (index < 0 || static_cast<std::size_t>(index) >= input->fSortFields.size())
            return kErrInvalidParam;
        auto const& field = input->fSortFields[static_cast<std::size_t>(index)];
        // The second half of the pair goes out as the record's type, the first as both its name
        // and its data.
        return FillName(token, field.first, field.second, record);
    });
}

int orvik_getReturnColumnCount(void* token, int* count) {
    if (!count) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        *count = static_cast<int>(input->fReturnFields.size());
        return 0;
    });
}

int orvik_getReturnColumn(void* token, int index, orvik_value_t* record) {
    if (!record) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams*) -> int {
        Clear(record);
        if (index < 0 || static_cast<std::size_t>(index) >= input->fReturnFields.size())
            return kErrInvalidParam;
        // A return field is only a name, with no code of its own, so the record is marked as text.
        return FillName(token, input->fReturnFields[static_cast<std::size_t>(index)], kTextType, record);
    });
}

int orvik_getPrimaryKeyColumn2(void* token, int index, orvik_value_t* record) {
    if (!record) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams* input, WebOutputParams* output) -> int {
        return FillKey(token, input, output, index, record);
    });
}

int orvik_getPrimaryKeyColumn(void* token, orvik_value_t* record) {
    // Reads the first key; an action without keys fails like any index out of range.
    return orvik_getPrimaryKeyColumn2(token, 0, record);
}

int orvik_setRowID(void* token, int id) {
    return WithAction(token, [&](SessionInfo*, WebInputParams*, WebOutputParams* output) -> int {
        // Appends, so two calls leave two ids in the order they were made.
        output->fRecordIDs.push_back(id);
        return 0;
    });
}

int orvik_setNumRowsFound(void* token, int count) {
    return WithAction(token, [&](SessionInfo*, WebInputParams*, WebOutputParams* output) -> int {
        // Overwrites, so the last call counts.
        output->fFoundCount = count;
        return 0;
    });
}

int orvik_addColumnInfo(void* token, char const* name, int nullsAllowed, unsigned type, unsigned protection) {
    if (!name) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams*, WebOutputParams* output) -> int {
        return AddColumn(token, output, name, nullsAllowed, type, protection, nullptr, 0, false);
    });
}

int orvik_addColumnInfo2(void* token, char const* name, int nullsAllowed, unsigned type, unsigned protection,
                         char const** values, int count) {
    if (!name) return kErrInvalidParam;
    return WithAction(token, [&](SessionInfo*, WebInputParams*, WebOutputParams* output) -> int {
        // Passing true makes AddColumn store a list even when no values are given, an empty one in
        // that case.
        return AddColumn(token, output, name, nullsAllowed, type, protection, values, count, true);
    });
}

int orvik_addResultRow(void* token, char const** data, std::uint32_t const* lengths, int count) {
    // A writer is made for each row, so the columns are examined again every time. A caller inside
    // the server with many rows can keep one ResultRowWriter and call Add repeatedly.
    return ResultRowWriter(token).Add(data, lengths, count);
}

}  // extern "C"

int orvik_clearResult(void* token) {
    return WithAction(token, [&](SessionInfo*, WebInputParams*, WebOutputParams* output) -> int {
        output->Reset();
        return 0;
    });
}

}  // namespace orvik

/*
 * Turns tag parameters and values into date records, durations and UTF-8 text, and writes dates
 * back out as formatted text. A date's state lives in one of two forms: a compact record attached
 * to the value, or real data members once those have been made. GetPrivateData, SetPrivateData and
 * DisplayText try the attached record first and fall back to the members, so both forms must give
 * the same answers. Text is read through ParamUtf8, which converts UTF-16 units on the stack where
 * it can. Date moves are done in seconds first and then in months.
 */
#include "tags/date/DateValues.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>

#include "capi/orvik_bytes.h"
#include "capi/orvik_internal.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "tags/date/DateEngine.h"
#include "tags/date/DateFormatter.h"
#include "tags/date/DateParser.h"
#include "tags/io/BytesType.h"
#include "value/CustomRecord.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik::dates {

namespace {

constexpr char16_t kPrivate[] = u"private";
constexpr char kBinary[] = "BINARY";

// The units of a string without a parent (so of no other type), or null for any other value. A
// shared (frozen) string is read so only once its text is final: terminating it may still move it.
UChar const* PlainUnits(Variant const* value) {
    // The acquire load makes the text another thread finished before setting the cached flag
    // visible here, so the units read below are the final ones.
    unsigned int const f = value->flags.load(std::memory_order_acquire);
    if (value->type != kStringType || !value->text || value->ParentLink() ||
        ((f & kVarFrozenValue) && !(f & kVarTextCached)))
        return nullptr;
    return value->text->getBuffer();
}

// As orvik_typeIsA2W answers, without converting the name. A built-in value without a parent is
// only its own type: asking it makes it no empty parent to look at.
bool IsNamed(void*, Variant* value, char16_t const* name) {
    if (!value) return false;
    if (value->type != kCustomType && value->type != kReferenceType && !value->ParentLink())
        return std::u16string_view(name) == std::u16string_view(value->GetTypeName());
    return value->IsA(name);
}

// A member as orvik_typeGetMember finds it (a data member up the parents, else a tag member), with a
// name made once; null when there is none.
Variant* MemberOf(Variant* value, icu::UnicodeString const& name) noexcept {
    // The function is noexcept, so an exception from the lookup is caught here and reads as "no
    // such member".
    try {
        Variant* found = value->FindDataMemberDeep(name);
        return found ? found : value->FindTagMemberDeep(name, true);
    } catch (...) {
        return nullptr;
    }
}

Variant* PrivateMember(Variant* value) noexcept {
    static icu::UnicodeString const kName(kPrivate);
    return MemberOf(value, kName);
}

// The default format as UTF-16, stored without a conversion.
constexpr char16_t kDateFormatMaskW[] = u"%m/%d/%Y %H:%M:%S";
constexpr bool SameAscii(char16_t const* wide, char const* narrow) {
    // The loop runs until both strings have ended. If one ends first, its terminator differs from
    // the other's character and the answer is false before anything past the end is read: "ab"
    // against "a" stops at index 1.
    for (; *wide || *narrow; ++wide, ++narrow)
        if (*wide != static_cast<unsigned char>(*narrow)) return false;
    return true;
}
// A date with an attached record is shown with kDateFormatMask, and one with made members with
// this UTF-16 copy. Changing only one of them fails here instead of changing a date's text when
// its members are made.
static_assert(SameAscii(kDateFormatMaskW, kDateFormatMask));

// The names of the data members a date's record stands for.
icu::UnicodeString const kPrivateName(true, kPrivate, -1);
// This ICU constructor aliases the literal instead of copying it, which is sound because a literal
// lasts as long as the program. The -1 has ICU find the length from the terminator.
icu::UnicodeString const kFormatName(true, u"format", -1);
icu::UnicodeString const kTimeOptName(true, u"timeopt", -1);

// The data members a date's record stands for, added to its member table; a member that cannot be
// made is left out.
void AddDateMembers(var_hash_map_t_& members, void* token, orvik_date_t const& record) noexcept {
    // The interface's token and the execution state are the same pointer here; MakeMembers passes
    // its state in as the token.
    OPExecState* const state = static_cast<OPExecState*>(token);
    try {
        unsigned char bytes[kDateRecordSize];
        StoreDateRecord(record, bytes);
        Variant* member = nullptr;
        // A failure here leaves out only `private`; the format and flag below are still made. An
        // exception, in contrast, ends the whole block and leaves whatever was added so far.
        if (bytes_newValue(token, reinterpret_cast<char const*>(bytes), static_cast<int>(kDateRecordSize),
                           &member) == 0)
            members[kPrivateName].Set(member, state);
        member = NewVariant(state);
        // The member enters the table before its text is set, so a throw from SetString cannot
        // leave a new value that nothing refers to.
        members[kFormatName].Set(member, state);
        // std::size counts the terminator, hence the minus one: 18 array elements give a length of
        // 17.
        member->SetString(kDateFormatMaskW, static_cast<int>(std::size(kDateFormatMaskW) - 1));
        member = NewVariant(state);
        members[kTimeOptName].Set(member, state);
        member->SetBool(record.timeOptional != 0);
    } catch (...) {
    }
}

// The blocks of dropped date records a thread keeps for its next dates: a page that makes a date
// per row or pass makes and drops one record each time. A record belongs to its value's thread.
constexpr int kSpareRecords = 32;
// Kept outside SpareRecords because it must still be readable after that object is destroyed. A
// bool has no destructor, so a date dropped late in the thread's end can still test it.
thread_local bool tSparesGone = false;  // set once the thread's spares are let go, at its end
// A stack of raw blocks whose objects are already destroyed. Entries below `count` are owned here;
// those at or above it are stale and must not be read.
struct SpareRecords {
    void* block[kSpareRecords];
    int count = 0;
    ~SpareRecords() {
        while (count > 0) ::operator delete(block[--count]);
        tSparesGone = true;
    }
};
// One stack per thread, so taking and returning blocks needs no lock.
thread_local SpareRecords tSpares;

// A date's state while its data members are not made.
class HeldDate final : public CustomRecord {
public:
    // A spare block is handed out without looking at `size`. That holds because the class is
    // final: each block in the stack was allocated for exactly this type. When memory runs out the
    // result is null, and the new expression then yields null without running the constructor.
    static void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
        if (!tSparesGone && tSpares.count > 0) return tSpares.block[--tSpares.count];
        return ::operator new(size, std::nothrow);
    }
    static void operator delete(void* block) noexcept {
        // With 32 spares already held, or after the thread's stack is gone, the block goes back to
        // the global heap. Without the flag test a late drop would write into a destroyed object.
        if (!tSparesGone && tSpares.count < kSpareRecords) {
            tSpares.block[tSpares.count++] = block;
            return;
        }
        ::operator delete(block);
    }
    // The matching form for the nothrow new above; the language calls it if a constructor throws
    // after the allocation.
    static void operator delete(void* block, std::nothrow_t const&) noexcept { operator delete(block); }

    // The record is kept exactly as given, so the caller has to pass it through AsStoredRecord
    // first, as HoldDateRecord does.
    explicit HeldDate(orvik_date_t const& record) : fRecord(record) {}
    // The copy has its own record, so moving one date leaves the other alone. Null when memory
    // runs out.
    CustomRecord* Clone() const override { return new (std::nothrow) HeldDate(fRecord); }
    void MakeMembers(var_hash_map_t_& members, OPExecState* state) const override {
        AddDateMembers(members, state, fRecord);
    }
    // Must accept exactly the names AddDateMembers makes, without regard to case. A member added
    // there and not here would go unreported while the members are not made.
    bool Holds(icu::UnicodeString const& name) const override {
        return name.caseCompare(kPrivateName, U_FOLD_CASE_DEFAULT) == 0 ||
               name.caseCompare(kFormatName, U_FOLD_CASE_DEFAULT) == 0 ||
               name.caseCompare(kTimeOptName, U_FOLD_CASE_DEFAULT) == 0;
    }

    orvik_date_t fRecord;  // as its 64-byte form reads back
};

// The record held by the final target of the value's reference chain, or null.
HeldDate* HeldDateOf(Variant* value) {
    // References are followed to their end, so a reference to a date finds the same record as the
    // date itself, and a write through it changes that date.
    CustomRecord* record = value ? CustomRecordOf(*value->GetReferenceDeep()) : nullptr;
    // Other CustomRecord types can be attached to a value too. The exact type test is enough
    // because HeldDate is final, and it makes the static_cast valid.
    return record && typeid(*record) == typeid(HeldDate) ? static_cast<HeldDate*>(record) : nullptr;
}

// A value's boolean, false when it does not read as one.
bool BoolOf(void* token, Variant* value) {
    unsigned char b = 0;
    return value && orvik_typeGetBoolean(token, value, &b) == 0 && b != 0;
}

// A keyword parameter and the seconds that one of its units stands for.
struct Offset {
    char const* keyword;
    std::int64_t unit;
};
// Units of fixed length only; months and years vary and are summed separately in
// AddUpDateTagParams.
constexpr Offset kSecondOffsets[] = {
    {"-week", 604800}, {"-day", 86400}, {"-hour", 3600}, {"-minute", 60}, {"-second", 1},
};

// The integer of a keyword parameter; false when absent, given without a value or not a number.
bool KeywordInteger(void* token, char const* keyword, std::int64_t& out) {
    Variant* value = nullptr;
    if (orvik_findTagParam2(token, keyword, &value) != 0 || !value) return false;
    return orvik_typeGetInteger(token, value, &out) == 0;
}

}  // namespace

// Folds only A to Z, whatever the locale, so bytes outside ASCII have to match exactly. Lengths
// are compared first, which keeps both indexes in range.
bool EqualsNoCase(std::string_view text, char const* word) {
    std::size_t const n = std::strlen(word);
    if (text.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char a = text[i], b = word[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// A count that cannot be read is reported as 0, so a loop over the parameters simply does not run.
int ParamCount(void* token) {
    int count = 0;
    return orvik_getTagParamCount(token, &count) == 0 ? count : 0;
}

// The view points at the interface's own text and is not a copy. A failed call and a parameter
// without a name both give an empty view.
std::string_view ParamName(void* token, int index) {
    orvik_value_t record{};
    if (orvik_getTagParam(token, static_cast<unsigned>(index), &record) != 0 || !record.name) return {};
    return std::string_view(record.name, record.nameSize);
}

bool ParamUtf8::Read(void* token, int index) {
    orvik_value_w_t record{};
    // `record` goes to Take by reference, so the call in the second argument has filled it before
    // Take's body runs, whichever argument is evaluated first.
    return Take(record, orvik_getTagParamW(token, static_cast<unsigned>(index), &record) == 0);
}

bool ParamUtf8::Take(orvik_value_w_t const& text, bool given) {
    if (!given) return false;
    // Convert's result is ignored on purpose of this path: a missing name becomes empty text, and
    // an unpaired surrogate becomes U+FFFD, yet the read still counts as done.
    Convert(text.name, text.name ? text.nameSize : 0);
    return true;
}

// Nothing is copied: name and value of the record both point at the string's own units, so the
// record is good only while the string is alive and unchanged. The const_cast is there for the
// record's field type; the units are not to be written through it.
bool PlainText(Variant const* value, orvik_value_w_t& text) {
    UChar const* units = value ? PlainUnits(value) : nullptr;
    if (!units) return false;
    auto const length = static_cast<std::uint32_t>(value->text->length());
    auto* name = const_cast<unsigned short*>(reinterpret_cast<unsigned short const*>(units));
    text = orvik_value_w_t{name, length, name, length, value->type};
    return true;
}

// False for anything but a plain string, with the current view left as it was.
bool ParamUtf8::TakePlain(Variant const* value) {
    orvik_value_w_t text{};
    return PlainText(value, text) && Take(text, true);
}

bool ParamUtf8::ReadValue(void* token, Variant* value) {
    if (!value) return false;
    // A plain string (no parent, so no bytes value) is read from its own units, the ones the
    // interface's UTF-16 view would hand out.
    if (UChar const* units = PlainUnits(value)) {
        // Convert answers false as soon as it meets a surrogate, even a valid pair. Its output is
        // then dropped and the text is taken from the interface's own UTF-8 form below.
        if (Convert(reinterpret_cast<unsigned short const*>(units),
                    static_cast<std::size_t>(value->text->length())))
            return true;
    } else {
        // A bytes value skips the UTF-16 route, since its content is raw bytes, and goes straight
        // to ValueText.
        orvik_value_w_t record{};
        if (!bytes_isBytes(value) && orvik_typeGetStringW(token, value, &record) == 0 &&
            Convert(record.name, record.name ? record.nameSize : 0))
            return true;
    }
    // The last resort. Here the view ends up on memory of the interface and not on this object's
    // buffer, so it lasts only as long as that text does.
    char const* text = nullptr;
    std::uint32_t length = 0;
    if (!ValueText(token, value, text, length)) return false;
    fView = std::string_view(text, length);
    return true;
}

bool ParamUtf8::Convert(unsigned short const* in, std::size_t n) {
    // Each unit gives at most three bytes (a surrogate pair four for two units).
    char* out = fInline;
    // Sized for the worst case up front, so the loop below writes without checking for room. The
    // heap buffer is used only when the inline one could be too small.
    if (3 * n > sizeof fInline) {
        fSpill.resize(3 * n);
        out = fSpill.data();
    }
    // Date texts and formats are mostly ASCII: that run is narrowed at once.
    std::size_t i = static_cast<std::size_t>(NarrowAsciiPrefix(
        reinterpret_cast<UChar const*>(in), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), out));
    // Each narrowed unit gave one byte, so input and output stand at the same offset here. The
    // prefix is capped at INT_MAX units, and the loop handles whatever is left.
    char* p = out + i;
    bool noSurrogates = true;
    for (; i < n; ++i) {
        std::uint32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDFFF) noSurrogates = false;
        // The i + 1 < n test comes before the next unit is read, so a high surrogate at the very
        // end is treated as unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // step of i skips the low half, which would otherwise be read again as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate has no UTF-8 form, so the replacement character stands in for
            // it.
            c = 0xFFFD;
        }
        // Picks the shortest UTF-8 form. U+00E9 falls in the second range: 0xC0 | 3 and 0x80 |
        // 0x29 give the bytes C3 A9.
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | c >> 6);
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<char>(0xE0 | c >> 12);
            *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | c >> 18);
            *p++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
            *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // The view points into this object's inline or spill buffer, so the next conversion overwrites
    // the text and the view must not outlive the object.
    fView = std::string_view(out, static_cast<std::size_t>(p - out));
    return noSurrogates;
}

bool IsDate(void* token, Variant* value) {
    return IsNamed(token, value, u"date");
}

bool IsDuration(void* token, Variant* value) {
    return IsNamed(token, value, u"duration");
}

// Bytes values count as strings here as well, though their type name differs.
bool IsString(void* token, Variant* value) {
    return value && (orvik_typeIsA(token, value, ORVIK_TYPE_STRING) == 0 || IsNamed(token, value, u"bytes"));
}

bool IsInteger(void* token, Variant* value) {
    return value && orvik_typeIsA(token, value, ORVIK_TYPE_INTEGER) == 0;
}

// On success `text` is never null: a value without text gives "" and length 0. On failure neither
// output is touched. The text belongs to the interface.
bool ValueText(void* token, Variant* value, char const*& text, std::uint32_t& length) {
    orvik_value_t record{};
    if (!value || orvik_typeGetString(token, value, &record) != 0) return false;
    text = record.name ? record.name : "";
    length = record.name ? record.nameSize : 0;
    return true;
}

bool ParamText(void* token, int index, char const*& text, std::uint32_t& length) {
    Variant* value = nullptr;
    if (orvik_getTagParam2(token, static_cast<unsigned>(index), &value) != 0) return false;
    return ValueText(token, value, text, length);
}

bool ParamIs(void* token, int index, char const* word) {
    orvik_value_w_t record{};
    // A parameter that cannot be read or has no text equals only the empty word.
    if (orvik_getTagParamW(token, static_cast<unsigned>(index), &record) != 0 || !record.name) return !*word;
    std::size_t const n = std::strlen(word);
    if (record.nameSize != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as whole UTF-16 units without narrowing: U+0164 must not pass for 'd', whose
        // code equals its low byte.
        unsigned a = record.name[i], b = static_cast<unsigned char>(word[i]);
        if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        if (a != b) return false;
    }
    return true;
}

bool IsPairParam(void* token, int index) {
    Variant* value = nullptr;
    return orvik_getTagParam2(token, static_cast<unsigned>(index), &value) == 0 && value &&
           orvik_typeIsA(token, value, ORVIK_TYPE_PAIR) == 0;
}

bool GetPrivateData(void* token, Variant* value, orvik_date_t& out) {
    // A null value means the tag's own date. The parameter is a local copy, so the caller's
    // pointer stays null.
    if (!value && (orvik_getTagSelf(token, &value) != 0 || !value)) return false;
    if (HeldDate const* held = HeldDateOf(value)) {
        out = held->fRecord;
        return true;
    }
    Variant* member = PrivateMember(value);
    if (!member) return false;
    // A bytes value's buffer is read in place (its text form would be a copy of it).
    if (CharBuffer const* buffer = bytes_getCharBuffer(static_cast<OPExecState*>(token), member)) {
        // A buffer of another length is no date record. The test has to come before the load,
        // which reads the full record size from it.
        if (buffer->Length() != static_cast<int>(kDateRecordSize)) return false;
        LoadDateRecord(reinterpret_cast<unsigned char const*>(buffer->Data()), out);
        return true;
    }
    // Covers a `private` member that is not a bytes value: its text is fetched in the BINARY
    // encoding and must have the record's exact length.
    orvik_value_t bytes{};
    if (orvik_typeGetStringConv(token, member, &bytes, kBinary) != 0 || !bytes.name ||
        bytes.nameSize != kDateRecordSize)
        return false;
    LoadDateRecord(reinterpret_cast<unsigned char const*>(bytes.name), out);
    return true;
}

int SetPrivateData(void* token, Variant* value, orvik_date_t const& record) {
    if (!value && (orvik_getTagSelf(token, &value) != 0 || !value)) return kErrInvalidParam;
    // The compact form is updated in place and no members are made.
    if (HeldDate* held = HeldDateOf(value)) {
        // Normalised to what the byte form would read back, so a later read gives the same record
        // whether or not the members have been made in between.
        held->fRecord = AsStoredRecord(record);
        return 0;
    }
    unsigned char bytes[kDateRecordSize];
    StoreDateRecord(record, bytes);
    char const* raw = reinterpret_cast<char const*>(bytes);
    Variant* member = nullptr;
    // An existing member is overwritten so that the value does not get a second `private`; one is
    // added only when none is found.
    if (orvik_typeGetMemberW(token, value, W(kPrivate), &member) == 0 && member)
        return orvik_typeSetStringConv(token, member, raw, static_cast<int>(kDateRecordSize), kBinary);
    if (int rc = orvik_typeAllocStringConv(token, &member, raw, static_cast<int>(kDateRecordSize), kBinary))
        return rc;
    return orvik_typeAddMemberW(token, value, W(kPrivate), member);
}

// The output rules are those of GetDateOf; a parameter that cannot be fetched gives the same error
// as a value that is no date.
int GetTagParamDate(void* token, int index, DateTM& t, bool* gmt, std::uint16_t* msec) {
    Variant* value = nullptr;
    if (orvik_getTagParam2(token, static_cast<unsigned>(index), &value) != 0) return kErrInvalidParam;
    return GetDateOf(token, value, t, gmt, msec);
}

// Accepts a date, date text or whole seconds. `gmt` and `msec` may be null. `msec` is written only
// for a date, and an integer writes neither, so callers should set both beforehand.
int GetDateOf(void* token, Variant* value, DateTM& t, bool* gmt, std::uint16_t* msec) {
    if (!value) return kErrInvalidParam;
    // A plain string is no date, and is text.
    bool const plain = PlainUnits(value) != nullptr;
    // Testing the plain string first spares the type lookup for the common case of date text.
    if (!plain && IsDate(token, value)) {
        orvik_date_t record;
        if (!GetPrivateData(token, value, record)) return kErrInvalidParam;
        t = record.tm;
        if (gmt) *gmt = record.gmt != 0;
        if (msec) *msec = record.msec;
        return 0;
    }
    if (plain || orvik_typeIsA(token, value, ORVIK_TYPE_STRING) == 0) {
        // Read on the stack: a date text made UTF-8 through the interface is a block handed out per call.
        ParamUtf8 text;
        // Empty text is refused here and never reaches the parser.
        if (!text.ReadValue(token, value) || text.View().empty()) return kErrInvalidParam;
        return ParseDate(text.View(), nullptr, t, gmt) ? 0 : kErrInvalidParam;
    }
    if (IsInteger(token, value)) {
        std::int64_t seconds = 0;
        // Only 0 to kDateWindowMax seconds are accepted, so -1 is an error and not a moment before
        // the epoch.
        if (orvik_typeGetInteger(token, value, &seconds) != 0 || seconds < 0 || seconds > kDateWindowMax)
            return kErrInvalidParam;
        return LocalTimeOf(seconds, t) ? 0 : kErrInvalidParam;
    }
    return kErrInvalidParam;
}

// Accepts a duration, an integer number of seconds or time text. The sign is kept, so a duration
// can move a date backwards.
int GetTagParamDuration(void* token, int index, std::int64_t& seconds) {
    Variant* value = nullptr;
    if (int rc = orvik_getTagParam2(token, static_cast<unsigned>(index), &value)) return rc;
    if (!value) return kErrInvalidParam;
    if (IsDuration(token, value)) {
        Variant* member = nullptr;
        // Set first, so a duration without a `seconds` member counts as 0 and still succeeds.
        seconds = 0;
        if (orvik_typeGetMember(token, value, "seconds", &member) == 0 && member)
            orvik_typeGetInteger(token, member, &seconds);
        return 0;
    }
    if (IsInteger(token, value))
        return orvik_typeGetInteger(token, value, &seconds) == 0 ? 0 : kErrInvalidParam;
    if (orvik_typeIsA(token, value, ORVIK_TYPE_STRING) == 0) {
        char const* text = nullptr;
        std::uint32_t length = 0;
        if (!ValueText(token, value, text, length)) return kErrInvalidParam;
        // Non-empty text must begin with a digit or a minus sign, which turns away words and also
        // a leading plus: "-1:30" goes on to the parser, "+1:30" does not. Empty text passes this
        // test.
        if (length > 0 && text[0] != '-' && (text[0] < '0' || text[0] > '9')) return kErrInvalidParam;
        seconds = ParseTime(std::string_view(text, length), nullptr);
        return 0;
    }
    return kErrInvalidParam;
}

// Adds the keyword offsets to what `seconds` and `months` already hold. Sums are built in locals
// and written back only once each step has succeeded, so an overflow leaves both outputs
// unchanged.
int AddUpDateTagParams(void* token, std::int64_t& seconds, std::int64_t* months) {
    std::int64_t sum = seconds;
    std::int64_t n = 0;
    for (Offset const& o : kSecondOffsets) {
        std::int64_t product;
        // An absent keyword short-circuits past the arithmetic. Offsets add up and may be
        // negative: -day=2 with -hour=-3 gives 172800 - 10800 = 162000 seconds.
        if (KeywordInteger(token, o.keyword, n) &&
            (__builtin_mul_overflow(n, o.unit, &product) || __builtin_add_overflow(sum, product, &sum)))
            return kErrInvalidParam;
    }
    // The sum holds whole seconds, so milliseconds are rounded before they are added and small
    // amounts can vanish: 400 adds nothing.
    if (KeywordInteger(token, "-millisecond", n) &&
        __builtin_add_overflow(sum, DivRoundHalfEven(n, 1000), &sum))
        return kErrInvalidParam;
    // With a null `months` the month and year keywords are not looked at, and giving them is no
    // error.
    if (months) {
        std::int64_t total = *months;
        std::int64_t years;
        if (KeywordInteger(token, "-month", n) && __builtin_add_overflow(total, n, &total))
            return kErrInvalidParam;
        // A year counts as twelve months, so -year=1 with -month=2 gives 14.
        if (KeywordInteger(token, "-year", n) &&
            (__builtin_mul_overflow(n, 12, &years) || __builtin_add_overflow(total, years, &total)))
            return kErrInvalidParam;
        *months = total;
    }
    seconds = sum;
    return 0;
}

static_assert(kDisplayTextSize == kDateTextSize + 4, "room for the text and \" GMT\"");

// Read for every date shown, and mostly missing.
var_hash_key_t_ const kPageDateFormat(u"__date_format__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kPageTimeOptional(u"__time_optional__", var_hash_key_t_::Lasting{});

// The format comes from the page variable, then the date's `format` member, then the default; an
// empty one falls through to the next. Returns the length written, or 0 when there is nothing to
// show.
std::size_t DisplayText(void* token, Variant* value, orvik_date_t const& record,
                        char (&out)[kDisplayTextSize]) {
    // A date whose members are not made has the default format and its record's flag.
    HeldDate const* const held = HeldDateOf(value);
    // Declared before `format` and kept to the end because `format` may point into its buffer. It
    // can be read a second time only because the first result was empty.
    ParamUtf8 text;
    std::string_view format;
    Variant* variable = nullptr;
    if (orvik_getVariableKey(token, kPageDateFormat, &variable) == 0 && variable &&
        text.ReadValue(token, variable))
        format = text.View();
    Variant* member = nullptr;
    if (format.empty() && value && !held && (member = MemberOf(value, kFormatName)) &&
        text.ReadValue(token, member))
        format = text.View();
    if (format.empty()) format = kDateFormatMask;

    bool timeOptional = false;
    variable = nullptr;
    // A page variable that exists decides alone: if it reads as false, the date's own flag is not
    // asked.
    if (orvik_getVariableKey(token, kPageTimeOptional, &variable) == 0 && variable)
        timeOptional = BoolOf(token, variable);
    else if (held)
        timeOptional = held->fRecord.timeOptional != 0;
    else if (value && (member = MemberOf(value, kTimeOptName)))
        timeOptional = BoolOf(token, member);

    std::string shortened;
    std::string_view used = format;
    // The time is dropped only at exactly midnight; milliseconds play no part in the test.
    if (timeOptional && record.tm.hour == 0 && record.tm.min == 0 && record.tm.sec == 0) {
        shortened.assign(format);
        // RemoveTimeFormat edits the buffer in place and returns the new length, so it gets a copy
        // and never the variable's or member's own text.
        shortened.resize(RemoveTimeFormat(shortened.data(), shortened.size()));
        used = shortened;
    }
    std::size_t n = OP_strftime(out, kDateTextSize, used, record.tm, record.gmt != 0);
    if (n == 0) return 0;
    // Five bytes: the four characters and a terminator, which replaces the one after the formatted
    // text. This is what the four extra places in the buffer are for.
    if (record.gmt) std::memcpy(out + n, " GMT", 5);
    return record.gmt ? n + 4 : n;
}

// `given` replaces only the moment shown; the format and the time flag still come from `value`.
int FormatDate(void* token, Variant* value, orvik_date_t const* given) {
    orvik_date_t record;
    if (given)
        record = *given;
    else if (!GetPrivateData(token, value, record))
        return kErrInvalidMemory;
    // GetPrivateData found the tag's own date through its own copy of the pointer, so it is
    // fetched again here for DisplayText to read the format from.
    if (!value) orvik_getTagSelf(token, &value);
    char out[kDisplayTextSize];
    // Empty text is not an error: the tag succeeds and outputs nothing.
    if (DisplayText(token, value, record, out) == 0) return 0;
    return orvik_outputTagData(token, out);
}

// Works on a copy, so a move that overflows or leaves the supported range returns false with `t`
// unchanged.
bool MoveDate(DateTM& t, bool gmt, std::int64_t seconds, std::int64_t months) {
    DateTM moved = t;
    std::int64_t s = TMToLongSecs(moved, gmt);
    // Seconds go first, and the order matters because months differ in length: 31 March moved by
    // one day and one month becomes 1 April and then 1 May.
    if (__builtin_add_overflow(s, seconds, &s) || !LongSecsToTM(s, moved, gmt)) return false;
    if (months != 0) {
        if (!adjust_months(moved, months)) return false;
        // The flag of the month left behind is not that of the month reached.
        moved.isdst = -1;
        // TMToLongSecs fills in the daylight flag of the structure it is given. Running it on a
        // copy takes over just that flag and leaves the moved fields as they are.
        DateTM probe = moved;
        TMToLongSecs(probe, gmt);
        moved.isdst = probe.isdst;
    }
    t = moved;
    return true;
}

bool LocalToGMT(DateTM& t) {
    std::int64_t s = TMToLongSecs(t, false);
    // Read after the call above on purpose, since TMToLongSecs may have settled the flag in `t`.
    if (t.isdst == 1) s -= 3600;
    return LongSecsToTM(s, t, true);
}

bool GMTToLocal(DateTM& t) {
    std::int64_t s = TMToLongSecs(t, true);
    // The mirror of LocalToGMT: the hour taken off there is added here.
    if (t.isdst == 1) s += 3600;
    return LongSecsToTM(s, t, false);
}

void HoldDateRecord(void* token, Variant* date, orvik_date_t const& record) {
    orvik_date_t const stored = AsStoredRecord(record);
    // Once a member table exists the record has to go into it, overwriting the entries of the same
    // names. Otherwise the compact form is attached and no members are made until they are needed.
    if (date->dataMembers) {
        if (var_hash_map_t_* members = date->dataMembers->GetMap()) AddDateMembers(*members, token, stored);
        return;
    }
    SetCustomRecord(*date, new (std::nothrow) HeldDate(stored));
}

}  // namespace orvik::dates

/*
 * Implements a script type whose values hold a growable, mutable run of raw bytes. The work is
 * done by plain functions listed by name in one shared member table; such a function gets the call
 * token, finds its value and buffer through Self and Buffer, reads parameters through ParamBytes
 * or IntParam, then edits the buffer or sets a result. Imports and appends add at the end and grow
 * through Reserve, which keeps lengths within a 32-bit int. Exports instead read at a position
 * stored as a member on the value itself and move it forward. Byte positions passed by scripts
 * count from 1, but that read position is an offset from 0.
 */
#include "tags/io/BytesType.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "capi/SharedMemberTable.h"
#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// Given to every buffer made here unless a creation parameter or the source of an assignment
// supplies another step.
constexpr int kDefaultStep = 255;
// The largest buffer: CharBuffer's lengths are 32-bit with a NUL after the data.
constexpr long long kMaxBytes = 0x7FFFFFFE;
constexpr char kTooLarge[] = "The bytes value cannot hold more than 2147483646 bytes.";
// Name of the member on the value that holds the read position, so the position belongs to the
// value and not to its buffer.
constexpr char kPosition[] = "__native_position__";

// The opaque token handed to the callbacks is the execution state itself, so a cast is enough.
OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

// Null when the call has no self; Position and SetPosition accept that null, while the hooks that
// need the value test for it.
Variant* Self(void* token) {
    Variant* self = nullptr;
    return orvik_getTagSelf(token, &self) == 0 ? self : nullptr;
}

// Used as the buffer of the value the member was called on. It can be null, and the callers test
// for that before touching it.
CharBuffer* Buffer(void* token) {
    return bytes_getCharBuffer(StateOf(token), nullptr);
}

// A failed query counts as no parameters, so the index checks in ParamBytes and IntParam then
// refuse every index.
int Count(void* token) {
    int count = 0;
    return orvik_getTagParamCount(token, &count) == 0 ? count : 0;
}

// Sets the message and hands back the code, so a caller can report and leave in one return
// statement.
int Fail(void* token, char const* message, int code = ORVIK_ERR_INVALID_PARAM) {
    orvik_setResultMessage(token, message);
    return code;
}

// A parameter's bytes: a bytes value's own buffer (not copied), else what the interface renders (the
// UTF-8 text of a value, a keyword pair's name). Valid during the call.
bool ParamBytes(void* token, int index, std::string_view& out) {
    // Rejects an index past the parameters given, which is how optional parameters are detected.
    if (index < 0 || index >= Count(token)) return false;
    Variant* value = nullptr;
    if (orvik_getTagParam2(token, static_cast<unsigned>(index), &value) == 0 && value)
        if (CharBuffer const* buffer = bytes_getCharBuffer(StateOf(token), value)) {
            // A buffer without a block yields a view of an empty literal, so callers can pass the
            // data pointer to memory functions without a null test.
            out = std::string_view(buffer->Data() ? buffer->Data() : "",
                                   static_cast<std::size_t>(buffer->Length()));
            return true;
        }
    // Reached for values that are not bytes. Only the name half of the record is used, so Append
    // treats pairs separately to get the data half as well.
    orvik_value_t record{};
    if (orvik_getTagParam(token, static_cast<unsigned>(index), &record) != 0) return false;
    out = std::string_view(record.name ? record.name : "", record.name ? record.nameSize : 0);
    return true;
}

// A parameter read as an integer; false when there is none or it cannot be read.
bool IntParam(void* token, int index, std::int64_t& out) {
    // On every false return `out` is left as it was. Callers rely on this: they load the default
    // first and often ignore the result.
    if (index < 0 || index >= Count(token)) return false;
    Variant* value = nullptr;
    if (orvik_getTagParam2(token, static_cast<unsigned>(index), &value) != 0 || !value) return false;
    int64_t n = 0;
    if (orvik_typeGetInteger(token, value, &n) != 0) return false;
    out = n;
    return true;
}

// A value without the member reads as 0, the start. The cast to unsigned turns a stored -1 into
// 4294967295, which is beyond any buffer length and so fails the range checks of the exports.
std::uint32_t Position(void* token, Variant* self) {
    Variant* member = nullptr;
    int64_t n = 0;
    if (self && orvik_typeGetMember(token, self, kPosition, &member) == 0 && member)
        orvik_typeGetInteger(token, member, &n);
    return static_cast<std::uint32_t>(n);
}

// Stored through a signed 32-bit integer; Position casts back, so the same 32 bits return.
// 4294967295 is stored as -1 and read again as 4294967295.
void SetPosition(void* token, Variant* self, std::uint32_t position) {
    Variant* value = nullptr;
    if (self && orvik_typeAllocInteger(token, &value, static_cast<std::int32_t>(position)) == 0)
        orvik_typeAddMember(token, self, kPosition, value);
}

// Room for `needed` bytes by the growth rule, or exactly when the rule would pass the limit; false
// (with the message) beyond the limit.
bool Reserve(void* token, CharBuffer& buffer, long long needed) {
    if (needed > kMaxBytes) {
        orvik_setResultMessage(token, kTooLarge);
        return false;
    }
    // The sums below are done in 64 bits, because twice the capacity can pass the range of an int
    // before the limit is tested.
    long long const capacity = buffer.Capacity();
    // Having enough capacity is not sufficient: a buffer that has no block yet must still go on to
    // get one, since callers write through Data() afterwards.
    if (needed <= capacity && buffer.Data()) return true;
    // A step below 1 counts as 1, which also keeps the division below from dividing by zero.
    long long const step = buffer.Step() < 1 ? 1 : buffer.Step();
    long long const shortfall = needed - capacity;
    // Works out the size that growth would lead to: double the capacity plus the shortfall rounded
    // up to whole steps. With capacity 100, step 255 and 150 bytes needed, the shortfall is 50 and
    // the result 200 + 255 = 455. An empty buffer gets just the shortfall.
    long long const rule = capacity == 0 ? shortfall : 2 * capacity + step * ((shortfall + step - 1) / step);
    if (rule > kMaxBytes)
        buffer.IncreaseBufferSize(static_cast<int>(shortfall));
    else
        buffer.GrowBufferSize(static_cast<int>(shortfall));
    return true;
}

// Appends bytes within the limit: 0, or -9956 changing nothing.
int AppendBytes(void* token, CharBuffer& buffer, char const* data, std::size_t size) {
    // Adding nothing returns before Reserve, so it neither allocates nor fails.
    if (size == 0) return 0;
    // The sum is formed in 64 bits so that Reserve sees the true total. Since growing may replace
    // the block, `data` must not point into this same buffer; callers pass a separate copy.
    if (!Reserve(token, buffer, static_cast<long long>(buffer.Length()) + static_cast<long long>(size)))
        return ORVIK_ERR_INVALID_PARAM;
    buffer.Append(data, static_cast<unsigned int>(size));
    return 0;
}

// Replaces the buffer's content, keeping the buffer (its growth step stays).
int SetContent(void* token, CharBuffer& buffer, std::string const& content) {
    // Tested before the length is cleared, so content that is too large leaves the old bytes in
    // place. After this test the append cannot run into the limit.
    if (static_cast<long long>(content.size()) > kMaxBytes) return Fail(token, kTooLarge);
    buffer.SetLength(0);
    return AppendBytes(token, buffer, content.data(), content.size());
}

// The view points into the buffer's block and holds only until the buffer grows, is edited or is
// replaced.
std::string_view View(CharBuffer const& buffer) {
    return std::string_view(buffer.Data() ? buffer.Data() : "", static_cast<std::size_t>(buffer.Length()));
}

// The first place of `pattern` in text[from, limit), or npos; an empty pattern is found at `from`.
std::size_t FindExact(std::string_view text, std::string_view pattern, std::size_t from, std::size_t limit) {
    // `limit` is where a match must end, not where it must begin. In "abcabc", "bc" sought from 2
    // with limit 6 is found at 4; with limit 5 only "cab" is searched and the answer is npos.
    if (limit > text.size()) limit = text.size();
    // The first test must come first: the sizes are unsigned, and `limit - from` would wrap to a
    // huge number if `from` were larger.
    if (from > limit || pattern.size() > limit - from) return std::string_view::npos;
    if (pattern.empty()) return from;
    void const* hit = memmem(text.data() + from, limit - from, pattern.data(), pattern.size());
    return hit ? static_cast<std::size_t>(static_cast<char const*>(hit) - text.data())
               : std::string_view::npos;
}

// ---- Creation, destruction and assignment.

// A new buffer from the creation parameters: none, a capacity, a text in a character set, or the text
// (or bytes) of any other value; a second parameter above 0 is the growth step.
int OnCreate(void* token, int) {
    Variant* self = Self(token);
    if (!self) return ORVIK_ERR_INVALID_PARAM;
    int const count = Count(token);
    Variant* first = nullptr;
    orvik_value_t text{};
    long long capacity = 0;
    bool copy = false;
    if (count > 0 && orvik_getTagParam2(token, 0, &first) == 0 && first) {
        // The type test returns 0 for yes. A value that is an integer and not also a string is
        // taken as a capacity; everything else is taken as content.
        if (orvik_typeIsA(token, first, ORVIK_TYPE_INTEGER) == 0 &&
            orvik_typeIsA(token, first, ORVIK_TYPE_STRING) != 0) {
            int64_t n = 0;
            orvik_typeGetInteger(token, first, &n);
            // Checked before the value is narrowed to int for the new buffer; a negative capacity
            // becomes 0.
            if (n > kMaxBytes) return Fail(token, kTooLarge);
            capacity = n > 0 ? n : 0;
        } else {
            copy = true;
            Variant* charset = nullptr;
            // The second parameter is a character set only when the first is a string. If it
            // yields no name, UTF-8 is used.
            if (count >= 2 && orvik_typeIsA(token, first, ORVIK_TYPE_STRING) == 0 &&
                orvik_getTagParam2(token, 1, &charset) == 0 && charset) {
                orvik_value_t name{};
                orvik_typeGetString(token, charset, &name);
                orvik_typeGetStringConv(token, first, &text, name.name ? name.name : "UTF-8");
            } else {
                orvik_typeGetString(token, first, &text);
            }
            capacity = text.name ? text.nameSize : 0;
        }
    }
    CharBuffer* buffer = bytes_newCharBuffer(StateOf(token), self, static_cast<int>(capacity));
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    // The default goes in first, so that a second parameter that is missing, unreadable or not
    // above 0 leaves it standing.
    buffer->SetStep(kDefaultStep);
    if (copy && text.name && text.nameSize > 0) buffer->Append(text.name, text.nameSize);
    std::int64_t step = 0;
    // The step is an int in the buffer, so larger numbers are cut to 2147483647 instead of
    // wrapping to a negative step.
    if (count >= 2 && IntParam(token, 1, step) && step > 0)
        buffer->SetStep(step > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(step));
    return 0;
}

// Counterpart of the buffer creation in OnCreate, OnAssign, SwapBytes and bytes_newValue: the
// buffer goes when its value does.
int OnDestroy(void* token, int) {
    bytes_freeCharBuffer(StateOf(token), Self(token));
    return 0;
}

// Assignment from a bytes value gives the target a buffer of its own with the source's bytes and
// growth step, and is then complete; from anything else the ordinary assignment goes on.
int OnAssign(void* token, int) {
    Variant* self = Self(token);
    Variant* source = nullptr;
    // A false result tells the caller that nothing was assigned here, and the ordinary assignment
    // takes over.
    if (!self || Count(token) < 1 || orvik_getTagParam2(token, 0, &source) != 0 || !source)
        return orvik_returnTagValueBoolean(token, 0);
    CharBuffer const* from = bytes_getCharBuffer(StateOf(token), source);
    if (!from) return orvik_returnTagValueBoolean(token, 0);
    // Bytes and step are taken out before the target gets its new buffer. In a self-assignment
    // source and target are one value, and `from` would then refer to the buffer being replaced.
    std::string const bytes(View(*from));
    int const step = from->Step();
    CharBuffer* buffer = bytes_newCharBuffer(StateOf(token), self, static_cast<int>(bytes.size()));
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    buffer->SetStep(step);
    if (!bytes.empty()) buffer->Append(bytes.data(), static_cast<unsigned int>(bytes.size()));
    return orvik_returnTagValueBoolean(token, 1);
}

// Answers three target type names, compared without regard to case. For any other name it returns
// 0 without setting a result.
int OnConvert(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    std::string_view wanted;
    if (!buffer || !ParamBytes(token, 0, wanted)) return 0;
    // Copied because a view need not end in a NUL, which strcasecmp depends on.
    std::string const name(wanted);
    if (strcasecmp(name.c_str(), "string") == 0)
        return orvik_returnTagValueString(token, buffer->Data() ? buffer->Data() : "", buffer->Length());
    // True depends on length alone: a single zero byte converts to true, an empty buffer to false.
    if (strcasecmp(name.c_str(), "boolean") == 0)
        return orvik_returnTagValueBoolean(token, buffer->Length() > 0);
    if (strcasecmp(name.c_str(), "integer") == 0)
        return orvik_returnTagValueInteger(token, buffer->GetInt64());
    return 0;
}

// Bytes compare as unsigned values; when equal over the shorter length, the shorter is smaller.
int OnCompare(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    std::string_view other;
    // With no buffer or no parameter to compare, the value ranks as smaller.
    if (!buffer || !ParamBytes(token, 0, other)) return orvik_returnTagValueInteger(token, -1);
    std::string_view const mine = View(*buffer);
    std::size_t const common = mine.size() < other.size() ? mine.size() : other.size();
    // memcmp compares as unsigned, so 0x80 ranks above 0x7F. For "ab" against "abc" the common two
    // bytes tie, and the next line gives -1 because 2 is less than 3.
    int order = common ? std::memcmp(mine.data(), other.data(), common) : 0;
    if (order == 0) order = mine.size() < other.size() ? -1 : mine.size() > other.size() ? 1 : 0;
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return orvik_returnTagValueInteger(token, order < 0 ? -1 : order > 0 ? 1 : 0);
}

// ---- Size and single bytes.

int Size(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    return orvik_returnTagValueInteger(token, buffer ? buffer->Length() : 0);
}

// Returns one byte as a number from 0 to 255; the unsigned cast keeps 0xFF at 255 instead of -1.
int Get(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    if (Count(token) != 1) return Fail(token, "get requires 1 parameter");
    // Zero is outside the valid positions, so a parameter that cannot be read ends in the range
    // error below.
    std::int64_t position = 0;
    IntParam(token, 0, position);
    if (!buffer || position < 1 || position > buffer->Length())
        return Fail(token, "The position passed to get was less than 1 or greater than the buffer length.");
    return orvik_returnTagValueInteger(
        token, static_cast<unsigned char>(buffer->Data()[static_cast<int>(position - 1)]));
}

// Sets the length, growing the block only when the capacity is too small. A missing or negative
// size empties the buffer.
int SetSize(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    if (!buffer) return 0;
    std::int64_t n = 0;
    IntParam(token, 0, n);
    if (n > kMaxBytes) return Fail(token, kTooLarge);
    if (n > buffer->Capacity() && !Reserve(token, *buffer, n)) return ORVIK_ERR_INVALID_PARAM;
    int const old = buffer->Length();
    int const length = n < 0 ? 0 : n > buffer->Capacity() ? buffer->Capacity() : static_cast<int>(n);
    // The bytes between the old and the new length may hold leftovers of earlier content, so they
    // are zeroed. Going from 3 to 5 clears offsets 3 and 4.
    if (length > old) std::memset(buffer->Data() + old, 0, static_cast<std::size_t>(length - old));
    buffer->SetLength(length);
    return 0;
}

// ---- Ranges.

int GetRange(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    if (Count(token) < 1) return Fail(token, "getRange requires at least one parameter: the start position.");
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    std::int64_t start = 1, length = buffer->Length();
    // Both reads leave their defaults alone when the parameter is absent.
    IntParam(token, 0, start);
    IntParam(token, 1, length);
    if (start < 1 || length < 0) return Fail(token, "The start position or length parameter was negative.");
    // A start just past the last byte is allowed with length 0: on 5 bytes, start 6 and length 0
    // give an empty range.
    if (start - 1 > buffer->Length() || start - 1 + length > buffer->Length())
        return Fail(token, "The start position or length parameters were out of range.");
    std::string const range(
        View(*buffer).substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(length)));
    return orvik_outputTagBytes(token, range.data(), static_cast<int>(range.size()));
}

// Overwrites bytes from a 1-based position with a range of another bytes value, lengthening the
// buffer when the range runs past its end. The growth step and read position are not touched.
int SetRange(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    if (Count(token) < 2) return Fail(token, "setRange requires at least two parameters.");
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    std::int64_t position = 1;
    IntParam(token, 0, position);
    Variant* sourceValue = nullptr;
    orvik_getTagParam2(token, 1, &sourceValue);
    CharBuffer const* source = sourceValue ? bytes_getCharBuffer(StateOf(token), sourceValue) : nullptr;
    if (!source) return Fail(token, "The second parameter to setBytes must be of type 'bytes'.");
    std::int64_t sourceStart = 1, length = source->Length();
    IntParam(token, 2, sourceStart);
    // A count that is given but unreadable means 0 bytes, unlike an absent one, which means the
    // source's whole length.
    if (Count(token) >= 4 && !IntParam(token, 3, length)) length = 0;
    // Unsigned 32-bit, so that a negative position or count is out of range too.
    std::uint32_t const p = static_cast<std::uint32_t>(position - 1);
    std::uint32_t const s = static_cast<std::uint32_t>(sourceStart - 1);
    std::uint32_t const n = static_cast<std::uint32_t>(length);
    std::uint32_t const sourceLength = static_cast<std::uint32_t>(source->Length());
    // Position 0 becomes offset 4294967295 and is refused. An offset equal to the length is
    // accepted, which appends. `s > sourceLength` has to be tested before the subtraction, or that
    // would wrap.
    if (p > static_cast<std::uint32_t>(buffer->Length()) || s > sourceLength || n > sourceLength - s)
        return Fail(token, "The start position or length parameters were out of range.");
    long long const end = static_cast<long long>(p) + n;
    // The source may be this buffer, whose block growing replaces: copy its range first.
    std::string const bytes(View(*source).substr(s, n));
    // With 5 bytes, position 4 and 4 source bytes, the offset is 3 and the end 7, so the length
    // becomes 7 before the copy. A range that ends inside the content leaves the length alone.
    if (end > buffer->Length()) {
        if (!Reserve(token, *buffer, end)) return ORVIK_ERR_INVALID_PARAM;
        buffer->SetLength(static_cast<int>(end));
    }
    if (n > 0) std::memmove(buffer->Data() + p, bytes.data(), n);
    return 0;
}

// ---- Exports at the read position.

int ExportString(void* token, int) {
    Variant* self = Self(token);
    CharBuffer const* buffer = Buffer(token);
    std::string_view charsetText;
    // The character set is mandatory; the byte count that may follow is not.
    if (!ParamBytes(token, 0, charsetText))
        return Fail(token, "exportString requires one parameter: the encoding method");
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    std::uint32_t const length = static_cast<std::uint32_t>(buffer->Length());
    std::uint32_t const position = Position(token, self);
    constexpr char kShort[] = "Could not export the requested number of bytes.";
    if (position > length) return Fail(token, kShort);
    // The default is all that remains: 10 bytes at position 4 leave 6. The position was checked
    // above, so this unsigned subtraction cannot wrap.
    std::int64_t given = length - position;
    IntParam(token, 1, given);
    std::uint32_t const count = static_cast<std::uint32_t>(given);
    // A count of -1 has become 4294967295 by now and is refused here along with counts that are
    // merely too large.
    if (count > length - position) return Fail(token, kShort);
    Variant* result = nullptr;
    if (orvik_getTagReturnValue(token, &result) != 0 || !result) return ORVIK_ERR_INVALID_PARAM;
    std::string const charset(charsetText);
    unsigned char const* bytes = reinterpret_cast<unsigned char const*>(buffer->Data()) + position;
    if (strcasecmp(charset.c_str(), "BINARY") == 0) {
        // Two bytes per unit, low byte first; an odd count takes the byte after the range (the NUL
        // after the data at the end) as the last unit's high byte.
        std::u16string units((count + 1) / 2, u'\0');
        // Bytes 41 42 43 (hex) with count 3 make two units: 0x4241, then 0x0043 when a NUL follows
        // the data.
        for (std::uint32_t k = 0; k < units.size(); ++k)
            units[k] = static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
        orvik_typeSetStringW(token, result, reinterpret_cast<unsigned short const*>(units.data()),
                             static_cast<int>(units.size()));
    } else {
        orvik_typeSetStringConv(token, result, reinterpret_cast<char const*>(bytes), static_cast<int>(count),
                                charset.c_str());
    }
    // Moves by the bytes asked for, not by the units made: an odd binary count of 3 advances 3.
    // The failures above leave the position where it was.
    SetPosition(token, self, position + count);
    return 0;
}

// A signed little-endian integer of `size` bytes at the read position.
int ExportBits(void* token, int size, char const* message) {
    Variant* self = Self(token);
    CharBuffer const* buffer = Buffer(token);
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    std::uint32_t const length = static_cast<std::uint32_t>(buffer->Length());
    std::uint32_t const position = Position(token, self);
    // Testing the position first keeps the subtraction from wrapping. The failure carries its own
    // error code, distinct from that for bad parameters, and does not move the position.
    if (position > length || length - position < static_cast<std::uint32_t>(size))
        return Fail(token, message, kErrStreamRead);
    unsigned char const* bytes = reinterpret_cast<unsigned char const*>(buffer->Data()) + position;
    std::uint64_t bits = 0;
    // Goes from the last byte down, so the first byte ends up lowest. Bytes FE FF with size 2 give
    // 0xFFFE.
    for (int i = size - 1; i >= 0; --i) bits = (bits << 8) | bytes[i];
    std::int64_t value = 0;
    // Casting to the signed type of the same width extends the sign: 0xFFFE as 16 bits becomes -2,
    // where without the cast it would be 65534.
    switch (size) {
        case 1:
            value = static_cast<std::int8_t>(bits);
            break;
        case 2:
            value = static_cast<std::int16_t>(bits);
            break;
        case 4:
            value = static_cast<std::int32_t>(bits);
            break;
        default:
            value = static_cast<std::int64_t>(bits);
            break;
    }
    SetPosition(token, self, position + static_cast<std::uint32_t>(size));
    return orvik_returnTagValueInteger(token, value);
}

// The four widths differ only in size and message; each call consumes that many bytes, so mixed
// widths can be read one after another.
int Export8(void* token, int) {
    return ExportBits(token, 1, "The buffer was not large enough to return 8 bits.");
}
int Export16(void* token, int) {
    return ExportBits(token, 2, "The buffer was not large enough to return 16 bits.");
}
int Export32(void* token, int) {
    return ExportBits(token, 4, "The buffer was not large enough to return 32 bits.");
}
int Export64(void* token, int) {
    return ExportBits(token, 8, "The buffer was not large enough to return 64 bits.");
}

// ---- Imports at the end.

int ImportString(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    Variant* text = nullptr;
    if (Count(token) < 1 || orvik_getTagParam2(token, 0, &text) != 0 || !text)
        return Fail(token,
                    "importString requires two parameters: the string to import and the encoding method");
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    // Stays in force when no second parameter is given.
    std::string charset = "UTF-8";
    std::string_view given;
    if (ParamBytes(token, 1, given)) charset.assign(given);
    orvik_value_t converted{};
    // A text that yields no converted bytes adds nothing, and the call still returns 0.
    if (orvik_typeGetStringConv(token, text, &converted, charset.c_str()) != 0 || !converted.name) return 0;
    return AppendBytes(token, *buffer, converted.name, converted.nameSize);
}

// Writes the low `size` bytes of an integer at the end, lowest byte first, the order ExportBits
// reads. 258 with size 2 is stored as 02 01.
int ImportBits(void* token, int size) {
    CharBuffer* buffer = Buffer(token);
    std::int64_t value = 0;
    if (Count(token) != 1 || !IntParam(token, 0, value))
        return Fail(token, "import8Bits requires one parameter: the integer to import from.");
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    char bytes[8];
    std::uint64_t const bits = static_cast<std::uint64_t>(value);
    // Higher bits are dropped: 300 with size 1 stores 44. The sign comes from the reading width,
    // so 200 stored in one byte is exported as -56.
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return AppendBytes(token, *buffer, bytes, static_cast<std::size_t>(size));
}

int Import8(void* token, int) {
    return ImportBits(token, 1);
}
int Import16(void* token, int) {
    return ImportBits(token, 2);
}
int Import32(void* token, int) {
    return ImportBits(token, 4);
}
int Import64(void* token, int) {
    return ImportBits(token, 8);
}

// Reports the offset from 0, which for a new value is 0, even though get and getRange count
// positions from 1.
int GetPosition(void* token, int) {
    return orvik_returnTagValueInteger(token, static_cast<std::int32_t>(Position(token, Self(token))));
}

// No range is checked here; the exports compare the position with the length when they use it.
// Without a readable parameter the position returns to 0.
int SetPositionMember(void* token, int) {
    std::int64_t n = 0;
    IntParam(token, 0, n);
    SetPosition(token, Self(token), static_cast<std::uint32_t>(n));
    return 0;
}

// Swaps each pair of bytes into a new buffer as long as the content; an odd last byte stays.
int SwapBytes(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    if (!buffer) return 0;
    // The copy must exist before the value is given its new buffer, which takes the place of the
    // one viewed here.
    std::string bytes(View(*buffer));
    // Written as `i + 1 < size` so that an empty buffer does not wrap and an odd last byte is
    // passed over: 01 02 03 04 05 becomes 02 01 04 03 05.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    CharBuffer* fresh = bytes_newCharBuffer(StateOf(token), Self(token), static_cast<int>(bytes.size()));
    if (!fresh) return ORVIK_ERR_INVALID_PARAM;
    // The new buffer starts with the default step, whatever step the old one had.
    fresh->SetStep(kDefaultStep);
    if (!bytes.empty()) fresh->Append(bytes.data(), static_cast<unsigned int>(bytes.size()));
    return 0;
}

// ---- Appending, testing and searching.

int Append(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    if (!buffer) return 0;
    int const count = Count(token);
    // Everything is gathered first, so that a failure changes nothing.
    std::string added;
    for (int i = 0; i < count; ++i) {
        Variant* value = nullptr;
        // Pairs are handled apart from other values because both halves are added, name first and
        // then data; ParamBytes would give the name only.
        if (orvik_getTagParam2(token, static_cast<unsigned>(i), &value) == 0 && value &&
            orvik_typeIsA(token, value, ORVIK_TYPE_PAIR) == 0) {
            orvik_value_t record{};
            if (orvik_getTagParam(token, static_cast<unsigned>(i), &record) != 0) continue;
            if (record.name) added.append(record.name, record.nameSize);
            if (record.data) added.append(record.data, record.dataSize);
            continue;
        }
        std::string_view bytes;
        // Copying also lets a value be appended to itself, since the view then points into the
        // very buffer that AppendBytes may have to move.
        if (ParamBytes(token, i, bytes)) added.append(bytes);
    }
    return AppendBytes(token, *buffer, added.data(), added.size());
}

// Compares bytes exactly. An empty pattern matches, and the size test stands before the
// subtraction so that a longer pattern gives false instead of wrapping.
int EndsWith(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    std::string_view pattern;
    if (!buffer || !ParamBytes(token, 0, pattern)) return orvik_returnTagValueBoolean(token, 0);
    std::string_view const mine = View(*buffer);
    return orvik_returnTagValueBoolean(
        token, pattern.size() <= mine.size() && mine.substr(mine.size() - pattern.size()) == pattern);
}

// Same rules as EndsWith: exact bytes, true for an empty pattern, false when there is no
// parameter.
int BeginsWith(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    std::string_view pattern;
    if (!buffer || !ParamBytes(token, 0, pattern)) return orvik_returnTagValueBoolean(token, 0);
    std::string_view const mine = View(*buffer);
    return orvik_returnTagValueBoolean(
        token, pattern.size() <= mine.size() && mine.substr(0, pattern.size()) == pattern);
}

int Contains(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    std::string_view pattern;
    if (!buffer || !ParamBytes(token, 0, pattern)) return orvik_returnTagValueBoolean(token, 0);
    std::string_view const mine = View(*buffer);
    // Agrees with BeginsWith and EndsWith, for which an empty pattern matches too.
    if (pattern.empty()) return orvik_returnTagValueBoolean(token, 1);
    return orvik_returnTagValueBoolean(token,
                                       FindExact(mine, pattern, 0, mine.size()) != std::string_view::npos);
}

// Returns the 1-based place of the first match, or 0. The optional parameters are the first and
// last place where a match may begin, then the start and count of the part of the pattern to use.
int Find(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    std::string_view pattern;
    if (!buffer || !ParamBytes(token, 0, pattern)) return orvik_returnTagValueInteger(token, 0);
    std::string_view const mine = View(*buffer);
    long long const length = static_cast<long long>(mine.size());
    long long const patternLength = static_cast<long long>(pattern.size());
    std::int64_t start = 1, last = length, patternStart = 1, patternCount = -1;
    IntParam(token, 1, start);
    IntParam(token, 2, last);
    IntParam(token, 3, patternStart);
    bool const counted = IntParam(token, 4, patternCount);
    long long ps = patternStart - 1;
    // Bounds out of range fall back to their defaults instead of failing: here to the pattern's
    // start, below to its whole rest and to the whole buffer.
    if (ps < 0 || ps > patternLength) ps = 0;
    long long const rest = patternLength - ps;
    long long pc = counted ? patternCount : rest;
    if (pc > rest || pc < 0) pc = rest;
    long long from = start - 1;
    if (from < 0 || from > length) from = 0;
    if (last > length || last < 0) last = length;
    // Also covers the empty buffer, where even an empty pattern gives 0.
    if (from >= last) return orvik_returnTagValueInteger(token, 0);
    // A match begins before `last` and lies wholly in the buffer.
    std::string_view const sought =
        pattern.substr(static_cast<std::size_t>(ps), static_cast<std::size_t>(pc));
    // Converts the last beginning into a last end. For "abc" in "abcabc" with start 2 and last 4,
    // the limit is 4 - 1 + 3 = 6, and the match at offset 3 returns 4. With last 3 the limit is 5
    // and the result is 0.
    long long const limit = last - 1 + pc < length ? last - 1 + pc : length;
    std::size_t const at = FindExact(mine, sought, static_cast<std::size_t>(from),
                                     static_cast<std::size_t>(limit < from ? from : limit));
    return orvik_returnTagValueInteger(token,
                                       at == std::string_view::npos ? 0 : static_cast<long long>(at) + 1);
}

// A piece of a split: a bytes value, or an empty string for an empty piece.
int AddPiece(void* token, Variant* array, int index, std::string_view piece) {
    Variant* value = nullptr;
    // A failing code goes back to Split, which stops at the first one.
    if (int const rc =
            orvik_typeAllocStringConv(token, &value, piece.data(), static_cast<int>(piece.size()), "BINARY");
        rc != 0)
        return rc;
    return orvik_arraySetElement(token, array, index, value);
}

int Split(void* token, int) {
    CharBuffer const* buffer = Buffer(token);
    Variant* array = nullptr;
    if (int const rc = orvik_typeAllocArray(token, &array, 0, nullptr); rc != 0) return rc;
    // Made the result before it is filled, so a value without a buffer still returns an array, an
    // empty one.
    orvik_returnTagValue(token, array);
    if (!buffer) return 0;
    std::string_view separator;
    ParamBytes(token, 0, separator);
    std::string_view const mine = View(*buffer);
    int index = 0;
    // An empty or missing separator gives one piece per byte, and no pieces for an empty buffer.
    if (separator.empty()) {
        for (std::size_t i = 0; i < mine.size(); ++i)
            if (int const rc = AddPiece(token, array, index++, mine.substr(i, 1)); rc != 0) return rc;
        return 0;
    }
    std::size_t from = 0;
    // Each pass adds the piece before the next separator; the pass that finds none adds the rest
    // and ends. "a,,b" split at "," gives "a", an empty piece and "b"; "a," gives "a" and an empty
    // piece. An empty buffer gives one empty piece.
    for (;;) {
        std::size_t const at = FindExact(mine, separator, from, mine.size());
        std::size_t const end = at == std::string_view::npos ? mine.size() : at;
        if (int const rc = AddPiece(token, array, index++, mine.substr(from, end - from)); rc != 0) return rc;
        if (at == std::string_view::npos) return 0;
        from = at + separator.size();
    }
}

int RemoveLeading(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    std::string_view pattern;
    // An empty pattern must leave here, because it would match without advancing and the loop
    // below would not end.
    if (!buffer || !ParamBytes(token, 0, pattern) || pattern.empty()) return 0;
    std::string_view const mine = View(*buffer);
    std::size_t at = 0;
    // Counts whole repeats first and removes them in one go: "ababc" without leading "ab" becomes
    // "c". The size test keeps the comparison within the remaining bytes.
    while (mine.size() - at >= pattern.size() && mine.compare(at, pattern.size(), pattern) == 0)
        at += pattern.size();
    if (at > 0) buffer->Remove(0, static_cast<int>(at));
    return 0;
}

int RemoveTrailing(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    std::string_view pattern;
    if (!buffer || !ParamBytes(token, 0, pattern) || pattern.empty()) return 0;
    std::string_view const mine = View(*buffer);
    std::size_t end = mine.size();
    // Works back over whole repeats, so "cabab" without trailing "ab" becomes "c"; only the length
    // changes. The empty pattern is excluded above for the same reason as in RemoveLeading.
    while (end >= pattern.size() && mine.compare(end - pattern.size(), pattern.size(), pattern) == 0)
        end -= pattern.size();
    buffer->SetLength(static_cast<int>(end));
    return 0;
}

// Bytes 0 to 32 go from both ends.
int Trim(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    if (!buffer) return 0;
    std::string_view const mine = View(*buffer);
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    // The end is found first and then bounds the search for the start, so a buffer of only blank
    // bytes stops at 0 for both.
    std::size_t end = mine.size();
    while (end > 0 && blank(mine[end - 1])) --end;
    std::size_t start = 0;
    while (start < end && blank(mine[start])) ++start;
    // The tail is cut before the front is removed, because `end` was measured with the leading
    // bytes still there. For a space, "a b", a space and a newline, end is 4 and start 1, which
    // leaves "a b".
    buffer->SetLength(static_cast<int>(end));
    if (start > 0) buffer->Remove(0, static_cast<int>(start));
    return 0;
}

// Occurrences of the find sequence (up to its first zero byte, letter case ignored) replaced by all
// the bytes of the replacement; the search goes on after each replacement.
int Replace(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    std::string_view find, replacement;
    if (!ParamBytes(token, 0, find) || !ParamBytes(token, 1, replacement))
        return Fail(token,
                    "bytes->replace requires two parameters: this sequence to find and the sequence to "
                    "replace with.");
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    // Search takes a C string, so the sequence is cut at its first zero byte and given a
    // terminator. One that begins with a zero byte becomes empty and replaces nothing.
    std::string const sought(find.data(), strnlen(find.data(), find.size()));
    if (sought.empty() || buffer->Length() == 0) return 0;
    std::string const with(replacement);
    // Zero or a negative number means no limit on the replacements.
    std::int64_t limit = 0;
    IntParam(token, 2, limit);
    std::string_view const mine = View(*buffer);
    std::string result;
    int from = 0, replaced = 0;
    while (limit <= 0 || replaced < limit) {
        // The result is built apart while the buffer stays unchanged, so the offsets and the view
        // remain valid throughout the loop.
        int const at = buffer->Search(sought.c_str(), from, -1);
        if (at < 0) break;
        if (replaced == 0) result.reserve(mine.size());
        result.append(mine.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(at - from)));
        result.append(with);
        // Continues behind the match in the old content, so replaced text is not searched again.
        // "aXbx" with "x" replaced by "yy" gives "ayybyy".
        from = at + static_cast<int>(sought.size());
        ++replaced;
        // Checked after each replacement so that a growing result stops early, with the buffer
        // still as it was. The tail added later is covered by the check in SetContent.
        if (static_cast<long long>(result.size()) > kMaxBytes) return Fail(token, kTooLarge);
    }
    // Without a match the buffer is not rewritten at all.
    if (replaced == 0) return 0;
    result.append(mine.substr(static_cast<std::size_t>(from)));
    return SetContent(token, *buffer, result);
}

int Remove(void* token, int) {
    CharBuffer* buffer = Buffer(token);
    if (!buffer || buffer->Length() == 0) return 0;
    std::int64_t position = 1, count = -1;
    IntParam(token, 0, position);
    IntParam(token, 1, count);
    // A position out of range is not an error: nothing is removed. One past the last byte is let
    // through.
    if (position < 1 || position > static_cast<long long>(buffer->Length()) + 1) return 0;
    // A negative count, or one above the whole length, is folded into the -1 that also stands for
    // no count, which makes the cast to int below lossless.
    if (count < 0 || count > buffer->Length()) count = -1;
    if (count == 0) return 0;
    buffer->Remove(static_cast<int>(position - 1), static_cast<int>(count));
    return 0;
}

using Member = SharedMemberTable::Member;

// In registration order.
constexpr Member kMembers[] = {
    {"size", &Size},
    {"length", &Size},
    {"getSize", &Size},
    {"get", &Get},
    {"setSize", &SetSize},
    {"getrange", &GetRange},
    {"setrange", &SetRange},
    {"exportString", &ExportString},
    {"exportAs", &ExportString},
    {"export8bits", &Export8},
    {"export16Bits", &Export16},
    {"export32Bits", &Export32},
    {"export64Bits", &Export64},
    {"importString", &ImportString},
    {"importAs", &ImportString},
    {"import8bits", &Import8},
    {"import16Bits", &Import16},
    {"import32Bits", &Import32},
    {"import64Bits", &Import64},
    {"getposition", &GetPosition},
    {"position", &GetPosition},
    {"setposition", &SetPositionMember},
    {"swapBytes", &SwapBytes},
    {"onDestroy", &OnDestroy},
    {"onAssign", &OnAssign},
    {"onConvert", &OnConvert},
    {"oncreate", &OnCreate},
    {"oncompare", &OnCompare},
    {"append", &Append},
    {"+=", &Append},
    {"endswith", &EndsWith},
    {"beginswith", &BeginsWith},
    {"contains", &Contains},
    {">>", &Contains},
    {"find", &Find},
    {"split", &Split},
    {"removeleading", &RemoveLeading},
    {"removetrailing", &RemoveTrailing},
    {"trim", &Trim},
    {"replace", &Replace},
    {"remove", &Remove},
};

// Constant-initialised, so the table is ready before any dynamic initialisers run. Several names
// share one function, such as `length` with Size and `+=` with Append.
constinit SharedMemberTable gMembers("bytes", kMembers);

}  // namespace

// Makes the value with its members only; the buffer comes from the creation hook, OnCreate.
int bytes_init(void* token, int) {
    return gMembers.ReturnNewValue(token);
}

// For native callers: builds a filled value without a script call. Null `bytes` is accepted only
// with length 0, and `out` is written only on success. The bytes are appended to the value's own
// buffer.
int bytes_newValue(void* token, char const* bytes, int length, Variant** out) {
    if (!out || length < 0 || (length > 0 && !bytes)) return ORVIK_ERR_INVALID_PARAM;
    // The shared table has to be ready before a value can be made from it.
    if (!gMembers.Ready(token)) return ORVIK_ERR_INVALID_PARAM;
    Variant* value = nullptr;
    if (int const rc = gMembers.NewValue(token, &value); rc != 0) return rc;
    // As the creation hook and then the assignment leave it: an empty buffer of the usual step, filled.
    CharBuffer* buffer = bytes_newCharBuffer(StateOf(token), value, 0);
    if (!buffer) return ORVIK_ERR_INVALID_PARAM;
    buffer->SetStep(kDefaultStep);
    if (length > 0) buffer->Append(bytes, static_cast<unsigned int>(length));
    *out = value;
    return 0;
}

// Makes the type available to scripts by registering bytes_init as its initializer.
void bytes_registerOrvikModule() {
    orvik_registerTagModule("IO", "bytes", &bytes_init, ORVIK_TAG_TYPE_INITIALIZER,
                            "Initializer for the io_bytes type.");
}

}  // namespace orvik

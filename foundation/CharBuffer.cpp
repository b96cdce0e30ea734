/*
 * Holds a growable byte string that ends in a NUL, filled from bytes, UTF-16 text or numbers and
 * then edited, searched and encoded in place. Blocks are made by AllocChars and freed by
 * FreeChars, which keep the memory account in step: a block of capacity n is charged as n + 1
 * bytes, the extra one for the NUL. Appending and inserting ask MakeRoom for space; it grows the
 * block through GrowBufferSize and Reallocate or, when fStep is below 1, answers how much still
 * fits, and the text is cut to that. Handing a block over leaves a buffer with fData null and both
 * sizes 0, so methods test for that state before touching bytes. Case is folded byte by byte as in
 * Latin-1.
 */
#include "foundation/CharBuffer.h"

#include <strings.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "foundation/UTFCoder.h"
#include "foundation/osMemoryAccount.h"

namespace orvik {

char CHAR_EMPTY = 0;

// Charges the memory account before allocating, so a refused charge throws with nothing to undo.
// The caller owns the block and must credit the same count when it lets the block go.
char* AllocChars(unsigned int count) {
    if (!osMemoryCharge(count)) throw std::bad_alloc();
    try {
        return new char[count];
    } catch (...) {
        // No block came of the charge, so it is given back before the shortage is reported and the
        // exception goes on.
        osMemoryCredit(count);
        osMemoryShortage();
        throw;
    }
}

namespace {

// Frees a block of AllocChars with the count it was made with.
void FreeChars(char* block, unsigned int count) {
    if (!block) return;
    osMemoryCredit(count);
    delete[] block;
}

// The capacity leaves out the byte for the NUL: capacity 25 means a block of 26 bytes. Charge and
// credit both have to use this size, or the account drifts.
unsigned int BlockSize(int capacity) {
    return static_cast<unsigned int>(capacity) + 1;
}

int const kDefaultCapacity = 25;
// Capacity given to a buffer made from empty text, so that the first appends need not grow it.
int const kEmptyCapacity = 255;
int const kDefaultStep = 255;

// Lower-cases one byte as Latin-1: A to Z and 0xC0 to 0xDE move up by 0x20, so 0xC9 becomes 0xE9.
// 0xD7 lies in that range but is the multiplication sign and has no lower case.
unsigned char Fold(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7))
        return static_cast<unsigned char>(u + 0x20);
    return u;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only meaningful for a character that IsHex accepts; anything else falls into the last line and
// gives a wrong number.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// ASCII only and independent of the locale, so the URL encoders give the same text in every
// process.
bool IsAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Lengths beyond what an int can hold end here. The exception derives from std::bad_alloc, so
// handlers for failed allocations catch it too.
void ThrowTooLarge() {
    throw std::bad_array_new_length();
}

}  // namespace

// ---- construction ----

CharBuffer::CharBuffer() {
    fData = AllocChars(kDefaultCapacity + 1);
    fData[0] = 0;
    fCapacity = kDefaultCapacity;
}

// A capacity of 0 or less still gets a block of one byte for the NUL.
CharBuffer::CharBuffer(int capacity) {
    if (capacity < 0) capacity = 0;
    fData = AllocChars(static_cast<unsigned int>(capacity) + 1);
    fData[0] = 0;
    fCapacity = capacity;
}

CharBuffer::CharBuffer(char const* text, int length) {
    Init(text, length);
}

// Sets up a buffer that has no block yet; a block already held would be lost. A length of -1
// measures the text up to its NUL, and null text or a smaller length gives an empty buffer. With a
// length given, NUL bytes inside the text are kept.
void CharBuffer::Init(char const* text, int length) {
    if (!text || length < -1) length = 0;
    if (length == -1) {
        std::size_t n = std::strlen(text);
        if (n > static_cast<std::size_t>(INT_MAX)) ThrowTooLarge();
        length = static_cast<int>(n);
    }
    int capacity = length == 0 ? kEmptyCapacity : length;
    fData = AllocChars(static_cast<unsigned int>(capacity) + 1);
    if (length > 0) std::memcpy(fData, text, static_cast<std::size_t>(length));
    fData[length] = 0;
    fCapacity = capacity;
    fLength = length;
}

CharBuffer::CharBuffer(unsigned short const* text, int length, char const* charset) {
    // Both are 16-bit code units; ICU spells them char16_t.
    static_assert(sizeof(unsigned short) == sizeof(UChar));
    InitUnicode(reinterpret_cast<UChar const*>(text), length, charset);
}

CharBuffer::CharBuffer(UChar const* text, int length, char const* charset) {
    InitUnicode(text, length, charset);
}

namespace {

// A null name is not taken as UTF-8: it goes on to TakeConverter, where ICU opens its default
// converter.
bool NamesUTF8(char const* charset) {
    return charset && (strcasecmp(charset, "UTF-8") == 0 || strcasecmp(charset, "UTF8") == 0);
}

// The converter of the last character set a thread converted to other than UTF-8, kept open for the
// next response.
struct KeptConverter {
    std::string name;
    UConverter* converter = nullptr;
    ~KeptConverter() {
        if (converter) ucnv_close(converter);
    }
};

// A converter for `charset` that the caller gives back with ReturnConverter; null when ICU has none.
UConverter* TakeConverter(char const* charset, bool& kept) {
    // One slot per thread, because an ICU converter carries conversion state and cannot serve two
    // threads at once.
    thread_local KeptConverter slot;
    kept = false;
    if (charset && slot.converter && slot.name == charset) {
        // Drops whatever state the last conversion left, such as half of a surrogate pair.
        ucnv_reset(slot.converter);
        kept = true;
        return slot.converter;
    }
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset, &status);
    // The slot keeps its old converter when the new name is unknown, and InitUnicode falls back to
    // UTF-8 on the null.
    if (U_FAILURE(status)) return nullptr;
    // Only named character sets are kept: the process's default may change.
    if (charset) {
        // The slot holds a single converter, so a thread that alternates between two character
        // sets reopens one each time. Closing the old one is possible because InitUnicode is done
        // with it before it returns.
        if (slot.converter) ucnv_close(slot.converter);
        slot.converter = converter;
        slot.name = charset;
        kept = true;
    }
    return converter;
}

// ASCII text is narrowed here, eight units at a time through the compiler's vector types (which
// every build level turns into vector instructions).
using Units8 = std::uint16_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));

// Copied with memcpy because the text need not be aligned to 16 bytes.
Units8 LoadUnits(UChar const* at) {
    Units8 v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// How many of the units lead before the first nonzero one (8: none is).
int LeadingZeroUnits(Units8 v) {
    // Each half holds four 16-bit units, and the lowest set bit shows which unit is the first
    // nonzero one. With units 0, 0, 0x0080 in the first half, the lowest bit is 32 + 7 = 39, and
    // 39 / 16 gives 2.
    std::uint64_t half[2];
    std::memcpy(half, &v, sizeof half);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (half[0]) return __builtin_ctzll(half[0]) / 16;
    if (half[1]) return 4 + __builtin_ctzll(half[1]) / 16;
    return 8;
#else
    int n = 0;
    while (n < 8 && v[n] == 0) ++n;
    return n;
#endif
}

}  // namespace

// One pass: each block of units is tested and written at once, sixteen at a time where the processor
// has the instructions for it.
int NarrowAsciiPrefix(UChar const* text, int length, char* out) {
    // Returns how many leading units are below 0x80; `out` needs room for `length` bytes and gets
    // no NUL. With 20 units of which number 17 is 0xE9, the first loop takes 16, the second has no
    // full block left, the last takes one more, and the answer is 17.
    int i = 0;
#if defined(__SSE2__)
    // A unit is ASCII exactly when none of these bits is set in it.
    __m128i const high = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 16 <= length; i += 16) {
        __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text + i));
        __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text + i + 8));
        __m128i const beyond = _mm_and_si128(_mm_or_si128(a, b), high);
        // The mask is 0xFFFF only when all eight lanes compared equal to zero, so one unit beyond
        // ASCII in either vector stops the loop before anything of this block is written.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(beyond, _mm_setzero_si128())) != 0xFFFF) break;
        // Packing saturates, but after the test above every unit is below 0x80 and passes
        // unchanged.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i + 8 <= length; i += 8) {
        Units8 const units = LoadUnits(text + i);
        if (LeadingZeroUnits(units & 0xFF80) < 8) break;
        Bytes8 const bytes = __builtin_convertvector(units, Bytes8);
        std::memcpy(out + i, &bytes, sizeof bytes);
    }
    // Finishes the units that fill no block, and also walks into a block the loops above refused,
    // so that the count stops exactly at the first unit beyond ASCII.
    for (; i < length && text[i] < 0x80; ++i) out[i] = static_cast<char>(text[i]);
    return i;
}

// UTF-8 (the usual response) is written directly, ASCII text as it is; other character sets go
// through a converter kept per thread.
void CharBuffer::InitUnicode(UChar const* text, int length, char const* charset) {
    if (!text || length < -1) length = 0;
    if (length == -1) length = u_strlen(text);

    bool kept = false;
    UConverter* converter = NamesUTF8(charset) ? nullptr : TakeConverter(charset, kept);
    if (!converter) {
        // UTF-8, also when the character set is unknown: the ASCII prefix as it is, the rest by ICU.
        // The block ASCII text needs is made first and narrowed into; other text needs more.
        char* block = AllocChars(static_cast<unsigned int>(length) + 1);
        int const ascii = NarrowAsciiPrefix(text, length, block);
        if (ascii == length) {
            block[length] = 0;
            fData = block;
            fCapacity = length;
            fLength = length;
            return;
        }
        // A first call without a target only measures the rest. For "a", U+00E9, U+20AC the prefix
        // is 1 and the rest needs 2 + 3 bytes, so `needed` ends up as 6.
        int32_t needed = ascii;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8WithSub(nullptr, 0, &needed, text + ascii, length - ascii, 0xFFFD, nullptr, &status);
        // With a target of size 0 ICU reports an overflow even when the measuring worked, so that
        // status is not a failure.
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) needed = 0;
        // A total that would not fit an int becomes 0, which ends in an empty text.
        needed = needed > INT32_MAX - 1 - ascii ? 0 : needed + ascii;
        {
            // Frees the first block when the scope ends, also when allocating the second one
            // throws.
            struct Narrowed {
                char* block;
                unsigned int size;
                ~Narrowed() { FreeChars(block, size); }
            } narrowed{block, static_cast<unsigned int>(length) + 1};
            block = AllocChars(static_cast<unsigned int>(needed) + 1);
            // `needed` is below `ascii` only when the total was set to 0 above; the minimum then
            // keeps the copy inside the one-byte block.
            std::memcpy(block, narrowed.block, static_cast<std::size_t>(std::min(ascii, needed)));
        }
        if (needed > ascii) {
            status = U_ZERO_ERROR;
            int32_t rest = 0;
            // The size passed includes the byte for the NUL. Unpaired surrogates come out as
            // U+FFFD instead of failing the conversion.
            u_strToUTF8WithSub(block + ascii, needed - ascii + 1, &rest, text + ascii, length - ascii, 0xFFFD,
                               nullptr, &status);
            if (U_FAILURE(status) || rest > needed - ascii) needed = 0;
        }
        block[needed] = 0;
        fData = block;
        fCapacity = needed;
        fLength = needed;
        return;
    }

    // Closes a converter on every way out, exceptions included, unless the thread's slot owns it.
    struct Give {
        UConverter* converter;
        bool kept;
        ~Give() {
            if (!kept) ucnv_close(converter);
        }
    } give{converter, kept};
    UErrorCode status = U_ZERO_ERROR;
    if (ucnv_getMaxCharSize(converter) == 1) {
        // A single-byte set writes at most one byte per unit: one pass into a block of that size.
        char* block = AllocChars(static_cast<unsigned int>(length) + 1);
        int32_t written =
            length > 0 ? ucnv_fromUChars(converter, block, length + 1, text, length, &status) : 0;
        // A failed conversion leaves an empty text rather than a partial one.
        if (U_FAILURE(status) || written > length) written = 0;
        block[written] = 0;
        fData = block;
        fCapacity = length;
        fLength = written;
        return;
    }
    // Multi-byte sets are converted twice: once to measure, once into a block of exactly that
    // size.
    int32_t needed = length > 0 ? ucnv_fromUChars(converter, nullptr, 0, text, length, &status) : 0;
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) needed = 0;
    char* block = AllocChars(static_cast<unsigned int>(needed) + 1);
    int32_t written = 0;
    if (needed > 0) {
        status = U_ZERO_ERROR;
        // The second pass has to start from the initial state, or its output might not match the
        // measured size.
        ucnv_reset(converter);
        written = ucnv_fromUChars(converter, block, needed + 1, text, length, &status);
        if (U_FAILURE(status) || written > needed) written = 0;
    }
    block[written] = 0;
    fData = block;
    fCapacity = needed;
    fLength = written;
}

void CharBuffer::AppendUnicode(UChar const* text, int length, char const* charset) {
    if (!text || length < -1) length = 0;
    if (length == -1) length = u_strlen(text);
    if (length == 0) return;
    // The direct way is for growable buffers only: there MakeRoom grants all of `length`, which
    // NarrowAsciiPrefix needs, while a fixed buffer may grant less.
    if (NamesUTF8(charset) && fStep >= 1) {
        MakeRoom(fLength, length);
        int const ascii = NarrowAsciiPrefix(text, length, fData + fLength);
        fLength += ascii;
        // Length and NUL are brought up to date here because the rest is added by Append, which
        // writes at fLength.
        fData[fLength] = 0;
        if (ascii == length) return;
        text += ascii;
        length -= ascii;
    }
    // The rest is converted into a buffer of its own, so Append can grow this one or, when it is
    // fixed, cut the text to what fits.
    CharBuffer const rest(text, length, charset);
    Append(rest.Data() ? rest.Data() : "", static_cast<unsigned int>(rest.Length()));
}

CharBuffer::CharBuffer(CharBuffer const& other) {
    Init(other.fData, other.fLength);
}

CharBuffer::~CharBuffer() {
    if (fData) FreeChars(fData, BlockSize(fCapacity));
    fData = nullptr;
    fCapacity = fLength = 0;
}

// ---- growth ----

void CharBuffer::Reallocate(long long capacity) {
    // One below INT_MAX, so that the size with the NUL is still a valid int.
    if (capacity > INT_MAX - 1) ThrowTooLarge();
    if (capacity < 0) capacity = 0;
    // The new block is made before the old one is freed, so a failed allocation leaves the buffer
    // as it was.
    char* block = AllocChars(static_cast<unsigned int>(capacity) + 1);
    block[capacity] = 0;
    if (fData) {
        // Copies the text with its NUL; the new capacity must therefore not be below fLength.
        std::memcpy(block, fData, static_cast<std::size_t>(fLength) + 1);
    } else {
        block[0] = 0;
        fLength = 0;
    }
    if (fData) FreeChars(fData, BlockSize(fCapacity));
    fData = block;
    fCapacity = static_cast<int>(capacity);
}

// Doubles the capacity and adds the shortfall rounded up to a multiple of the step. With capacity
// 25, step 255 and a shortfall of 10 this gives 50 + 255 = 305. An empty capacity becomes exactly
// the shortfall.
void CharBuffer::GrowBufferSize(int shortfall) {
    if (shortfall < 0) shortfall = 0;
    // A fixed buffer (step below 1) grown on request rounds by single bytes.
    long long step = fStep < 1 ? 1 : fStep;
    long long capacity = fCapacity;
    if (capacity == 0) {
        capacity = shortfall;
    } else {
        capacity = 2 * capacity + step * ((shortfall + step - 1) / step);
    }
    Reallocate(capacity);
}

// Adds exactly `extra` bytes and does not look at fStep, so it enlarges fixed buffers too.
void CharBuffer::IncreaseBufferSize(int extra) {
    if (extra < 0) return;
    Reallocate(static_cast<long long>(fCapacity) + extra);
}

// Answers how many of `count` bytes may be written at `at`, the NUL's place not included. For
// capacity 10, position 7 and count 5, a fixed buffer answers 3, while a growable one grows by at
// least the missing 2 and answers 5. Pointers into the block may be stale afterwards.
int CharBuffer::MakeRoom(int at, long long count) {
    long long free = static_cast<long long>(fCapacity) - at;
    if (fData && free >= count) return static_cast<int>(count);
    if (fStep < 1) {
        if (!fData) return 0;
        return static_cast<int>(free < 0 ? 0 : free);
    }
    long long shortfall = count - free;
    if (shortfall > INT_MAX) ThrowTooLarge();
    GrowBufferSize(static_cast<int>(shortfall));
    return static_cast<int>(count);
}

// Keeps the length within 0 and the capacity. Making the text longer writes only the NUL, so the
// bytes up to the new end must have been filled beforehand.
void CharBuffer::SetLength(int length) {
    if (!fData) return;
    if (length < 0) length = 0;
    if (length > fCapacity) length = fCapacity;
    fLength = length;
    fData[length] = 0;
}

// ---- assignment ----

CharBuffer& CharBuffer::operator=(char const* text) {
    if (!text) text = "";
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(INT_MAX - 1)) ThrowTooLarge();
    if (fData && text >= fData && text <= fData + fCapacity) {
        // Assigning a piece of our own text.
        std::string copy(text, n);
        // The copy lies outside the block, so this second call goes the ordinary way.
        return *this = copy.c_str();
    }
    // A block is made here even for a fixed buffer, for which MakeRoom would otherwise grant
    // nothing.
    if (!fData) {
        fData = AllocChars(static_cast<unsigned int>(n) + 1);
        fData[0] = 0;
        fCapacity = static_cast<int>(n);
        fLength = 0;
    }
    Reset();
    Append(text, static_cast<unsigned int>(n));
    return *this;
}

CharBuffer& CharBuffer::operator=(CharBuffer const& other) {
    if (this == &other) return *this;
    // An empty source only clears the text; the step is taken over from a source with text alone.
    if (other.fLength == 0) {
        Reset();
        return *this;
    }
    if (!fData) {
        fData = AllocChars(static_cast<unsigned int>(other.fLength) + 1);
        fData[0] = 0;
        fCapacity = other.fLength;
        fLength = 0;
    }
    // Set before Insert, so the source's step decides whether this buffer may grow or the text is
    // cut.
    fStep = other.fStep;
    // An end of 0 stands for the whole source, and inserting at 0 replaces all earlier text.
    Insert(0, other, 0, 0);
    return *this;
}

CharBuffer& CharBuffer::operator=(osVector<char, osAllocator<char>, 500> const& bytes) {
    Reset();
    // The first element of an empty vector must not be dereferenced, as the call below does.
    if (bytes.empty()) return *this;
    if (bytes.size() > static_cast<std::size_t>(UINT_MAX)) ThrowTooLarge();
    Append(&*bytes.begin(), static_cast<unsigned int>(bytes.size()));
    return *this;
}

// Results longer than 511 characters are cut; vsnprintf still ends them with a NUL.
void CharBuffer::FormatNumber(char const* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *this = text;
}

namespace {

// The decimal text of an integer, as "%d" and its kin write it, ended by a NUL.
template <typename Integer>
char const* Decimal(Integer value, char (&text)[24]) {
    *std::to_chars(text, text + sizeof text - 1, value).ptr = 0;
    return text;
}

}  // namespace

CharBuffer& CharBuffer::operator=(int value) {
    char text[24];
    return *this = Decimal(value, text);
}
CharBuffer& CharBuffer::operator=(unsigned int value) {
    char text[24];
    return *this = Decimal(value, text);
}
CharBuffer& CharBuffer::operator=(short value) {
    char text[24];
    return *this = Decimal(static_cast<int>(value), text);
}
CharBuffer& CharBuffer::operator=(unsigned short value) {
    char text[24];
    return *this = Decimal(static_cast<unsigned int>(value), text);
}
CharBuffer& CharBuffer::operator=(long long value) {
    // The longest 64-bit values take 20 characters, sign included, so 24 with the NUL are enough
    // for every integer type here.
    char text[24];
    return *this = Decimal(value, text);
}
CharBuffer& CharBuffer::operator=(unsigned long long value) {
    char text[24];
    return *this = Decimal(value, text);
}
CharBuffer& CharBuffer::operator=(double value) {
    // "%f" of the largest doubles needs 316 characters; 512 holds every value.
    FormatNumber("%f", value);
    return *this;
}

// ---- appending ----

void CharBuffer::Append(char const* text) {
    if (!text) return;
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(UINT_MAX)) ThrowTooLarge();
    Append(text, static_cast<unsigned int>(n));
}

void CharBuffer::Append(char const* bytes, unsigned int count) {
    if (!bytes || count == 0) return;
    // The bytes may lie in our own block, which growing frees.
    bool own = fData && bytes >= fData && bytes <= fData + fCapacity;
    // Remembered as an offset because the pointer dies with the old block when MakeRoom grows it.
    std::size_t offset = own ? static_cast<std::size_t>(bytes - fData) : 0;
    int fits = MakeRoom(fLength, count);
    if (fits <= 0) return;
    if (own) bytes = fData + offset;
    // memmove, since a source inside this block may reach into the bytes being written.
    std::memmove(fData + fLength, bytes, static_cast<std::size_t>(fits));
    fLength += fits;
    fData[fLength] = 0;
}

void CharBuffer::Append(CharBuffer const& other, int from, int to) {
    Insert(fLength, other, from, to);
}

CharBuffer& CharBuffer::operator+=(char c) {
    if (MakeRoom(fLength, 1) == 1) {
        fData[fLength++] = c;
        fData[fLength] = 0;
    }
    return *this;
}

void CharBuffer::AppendNum(int value) {
    char text[24];
    Append(Decimal(value, text));
}

// Overwrites from `at` and ends the text after the piece; nothing is moved up. Putting "XY" at 2
// into "abcdef" gives "abXY". Merge is the method that keeps the tail.
void CharBuffer::Insert(int at, CharBuffer const& other, int from, int to) {
    if (from < 0 || at < 0 || other.fLength == 0 || to < from) return;
    // `to` is the last index taken, not one past it: 1 to 2 of "hello" gives "el". As 0 means up
    // to the end, a range of just the first byte cannot be asked for.
    if (to == 0 || to >= other.fLength) to = other.fLength - 1;
    if (to < from) return;
    if (at > fLength) at = fLength;  // never leave unwritten bytes inside the text
    int count = to - from + 1;
    int fits = MakeRoom(at, count);
    if (fits <= 0) return;
    // After growing, other's bytes are still in place, also when other is this buffer.
    std::memmove(fData + at, other.fData + from, static_cast<std::size_t>(fits));
    fLength = at + fits;
    fData[fLength] = 0;
}

// Opens a gap at `at` and moves the tail up: "cd" at 2 in "abef" gives "abcdef". Unlike in Insert,
// `to` is one past the last byte taken. Returns the length after the merge.
int CharBuffer::Merge(int at, CharBuffer const& other, int from, int to) {
    if (at < 0) at = 0;
    if (at > fLength) at = fLength;
    if (to == 0 || to > other.fLength) to = other.fLength;
    if (from < 0 || from >= to) return fLength;
    int count = to - from;
    std::string piece(other.fData + from, static_cast<std::size_t>(count));  // other may be this buffer
    if (!fData || static_cast<long long>(fCapacity) < static_cast<long long>(fLength) + count) {
        if (fStep < 1) {
            if (!fData) return 0;
            // A fixed buffer takes what fits and keeps its tail: with capacity 10 and length 8,
            // only two bytes of a longer piece go in.
            count = fCapacity - fLength;
            if (count <= 0) return fLength;
        } else {
            GrowBufferSize(count);
        }
    }
    // The tail moves first, or the piece would overwrite it. Its NUL is not moved but written
    // again below.
    std::memmove(fData + at + count, fData + at, static_cast<std::size_t>(fLength - at));
    std::memcpy(fData + at, piece.data(), static_cast<std::size_t>(count));
    fLength += count;
    fData[fLength] = 0;
    return fLength;
}

// ---- removing and replacing ----

void CharBuffer::Remove(int at, int count) {
    // A position outside the text or a count below -1 changes nothing; a count of -1 removes
    // everything from `at` on.
    if (fLength == 0 || at < 0 || at > fLength || count < -1) return;
    // Added as long long because the sum of two large ints could overflow.
    if (count == -1 || static_cast<long long>(at) + count > fLength) count = fLength - at;
    std::memmove(fData + at, fData + at + count, static_cast<std::size_t>(fLength - at - count));
    fLength -= count;
    fData[fLength] = 0;
}

// Keeps the block and its capacity for the next text.
void CharBuffer::Reset() {
    fLength = 0;
    if (fData) fData[0] = 0;
}

// Overwrites the first match, found without regard to case, and never changes the length. For the
// pattern "NAME", "Al" is padded to "Al" and two spaces, and "Robert" is cut to "Robe".
void CharBuffer::Replace(char const* pattern, CharBuffer const* with) {
    int at = Search(pattern, 0, 0);
    if (at < 0) return;
    int n = static_cast<int>(std::strlen(pattern));
    int withLength = with ? with->fLength : 0;
    for (int i = 0; i < n; ++i) fData[at + i] = i < withLength ? with->fData[i] : ' ';
}

// ---- reading ----

char CharBuffer::GetChar(int i) const {
    if (fLength == 0) return 0;
    // An index outside the text is moved to its nearer end, so only an empty text answers 0 for a
    // bad index.
    if (i < 0) i = 0;
    if (i >= fLength) i = fLength - 1;
    return fData[i];
}

int CharBuffer::GetInt32() const {
    if (!fData) return 0;
    long v = std::strtol(fData, nullptr, 10);
    // long may be wider than int, so values beyond its range are held at the limit instead of
    // losing their upper bits. Text without leading digits gives 0.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

long long CharBuffer::GetInt64() const {
    return fData ? std::strtoll(fData, nullptr, 10) : 0;
}

double CharBuffer::GetDouble() const {
    return fData ? std::strtod(fData, nullptr) : 0.0;
}

// Only spaces count, so a tab makes the text not blank; an empty text is blank.
bool CharBuffer::Blank() const {
    for (int i = 0; i < fLength; ++i)
        if (fData[i] != ' ') return false;
    return true;
}

// Writes a length byte and then at most 255 bytes of text without a NUL, so `out` may need 256
// bytes.
int CharBuffer::GetPStr(unsigned char* out) const {
    if (!out) return 0;
    int n = fLength > 255 ? 255 : fLength;
    out[0] = static_cast<unsigned char>(n);
    if (n > 0) std::memcpy(out + 1, fData, static_cast<std::size_t>(n));
    return n;
}

// Compares the last bytes without regard to case. An empty suffix matches as long as there is a
// block.
bool CharBuffer::EndsWith(char const* suffix) const {
    if (!suffix || !fData) return false;
    std::size_t n = std::strlen(suffix);
    if (n > static_cast<std::size_t>(fLength)) return false;
    return strcasecmp(fData + fLength - n, suffix) == 0;
}

std::uint32_t CharBuffer::Hash() const {
    return osHashString(fData);
}

// Reads one word from *pos into out (not emptied first), moving *pos over what it consumes:
// tabs, spaces and '<' are skipped first. With a delimiter the word runs up to it (or the end), *pos
// stays on it, and trailing spaces and tabs of out are removed. Without one, a word that starts with a
// double quote or ':' runs to the next double quote (*pos on it); any other word ends at a tab, LF,
// CR, space, double quote or '>'.
void CharBuffer::ExtractWord(int* pos, CharBuffer* out, char delimiter) const {
    if (!pos || !out || fLength == 0 || *pos < 0 || *pos >= fLength) return;
    int i = *pos;
    while (i < fLength && (fData[i] == '\t' || fData[i] == ' ' || fData[i] == '<')) ++i;
    if (delimiter != 0) {
        int start = i;
        while (i < fLength && fData[i] != delimiter) ++i;
        out->Append(fData + start, static_cast<unsigned int>(i - start));
        // Trims the whole of `out`, so blanks that ended it before this call can go as well.
        while (out->fLength > 0 &&
               (out->fData[out->fLength - 1] == ' ' || out->fData[out->fLength - 1] == '\t'))
            out->fData[--out->fLength] = 0;
    } else if (i < fLength && (fData[i] == '"' || fData[i] == ':')) {
        // The opening character is left out of the word. From position 8 in <a href="x y"> the
        // word is "x y" and *pos stays on the closing quote at 12; the caller has to step over it,
        // or the next call takes it as an opening one.
        int start = ++i;
        while (i < fLength && fData[i] != '"') ++i;
        out->Append(fData + start, static_cast<unsigned int>(i - start));
    } else {
        int start = i;
        while (i < fLength) {
            char c = fData[i];
            if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '>') break;
            ++i;
        }
        out->Append(fData + start, static_cast<unsigned int>(i - start));
    }
    *pos = i;
}

// ---- searching ----

int CharBuffer::Search(char const* pattern, int start, int positions) const {
    if (!pattern || !*pattern || fLength == 0) return -1;
    if (start < 0) start = 0;
    if (start > fLength) return -1;
    unsigned char first = Fold(pattern[0]);
    int tried = 0;
    // `positions` limits how many starting places are tried, not how far a match may reach; below
    // 1 there is no limit. Looking for "b" in "aab" with 2 positions answers -1.
    for (int i = start; i < fLength && (positions < 1 || tried < positions); ++i, ++tried) {
        if (Fold(fData[i]) != first) continue;
        // The text's own NUL never equals a pattern byte, so this stops inside the block.
        int k = 1;
        while (pattern[k] && Fold(fData[i + k]) == Fold(pattern[k])) ++k;
        if (!pattern[k]) return i;
    }
    return -1;
}

int CharBuffer::Search(char c, int start, int positions) const {
    if (fLength == 0) return -1;
    if (start < 0) start = 0;
    if (start > fLength) return -1;
    unsigned char folded = Fold(c);
    int tried = 0;
    for (int i = start; i < fLength && (positions < 1 || tried < positions); ++i, ++tried)
        if (Fold(fData[i]) == folded) return i;
    return -1;
}

int CharBuffer::RevSearch(char c, int from) const {
    if (fLength == 0 || from < -1) return -1;
    // -1 starts at the last byte, as does any index beyond the text.
    if (from == -1 || from >= fLength) from = fLength - 1;
    unsigned char folded = Fold(c);
    for (int i = from; i >= 0; --i)
        if (Fold(fData[i]) == folded) return i;
    return -1;
}

// ---- case and white space ----

void CharBuffer::LowerCase() {
    for (int i = 0; i < fLength; ++i) fData[i] = static_cast<char>(Fold(fData[i]));
}

void CharBuffer::UpperCase() {
    for (int i = 0; i < fLength; ++i) {
        unsigned char u = static_cast<unsigned char>(fData[i]);
        // The reverse of Fold, without 0xF7, the division sign. 0xDF and 0xFF stay as they are,
        // since Latin-1 has no capital for them.
        if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7))
            fData[i] = static_cast<char>(u - 0x20);
    }
}

// Removes every byte below 0x21, control characters included, and ends the text at the first NUL
// inside it. Writing never overtakes reading, so it works in place.
void CharBuffer::RemoveWhiteSpace() {
    if (!fData) return;
    int out = 0;
    for (int i = 0; i < fLength && fData[i]; ++i)
        if (static_cast<unsigned char>(fData[i]) >= 0x21) fData[out++] = fData[i];
    fLength = out;
    fData[out] = 0;
}

// Turns each run of bytes below 0x21 into one space, also at either end: a space, "a", a tab, a
// line feed and "b" become " a b".
void CharBuffer::CollapseWhiteSpace() {
    if (!fData) return;
    int out = 0;
    bool inRun = false;
    for (int i = 0; i < fLength && fData[i]; ++i) {
        if (static_cast<unsigned char>(fData[i]) < 0x21) {
            if (!inRun) fData[out++] = ' ';
            inRun = true;
        } else {
            fData[out++] = fData[i];
            inRun = false;
        }
    }
    fLength = out;
    fData[out] = 0;
}

// ---- encoding ----

CharBuffer& CharBuffer::EncodeURL() {
    static char const kHex[] = "0123456789abcdef";
    for (int i = 0; i < fLength; ++i) {
        unsigned char c = static_cast<unsigned char>(fData[i]);
        if (IsAlnum(c) || c == '!' || c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '_')
            continue;
        // Each encoded byte needs two more. Growing by 20 at a time spares a reallocation for
        // every one, and fixed buffers grow here as well.
        if (fCapacity - fLength < 2) IncreaseBufferSize(20);
        std::memmove(fData + i + 3, fData + i + 1, static_cast<std::size_t>(fLength - i));  // with the NUL
        fData[i] = '%';
        fData[i + 1] = kHex[c >> 4];
        fData[i + 2] = kHex[c & 15];
        fLength += 2;
        // Steps over the two digits just written; a space, 0x20, has become "%20".
        i += 2;
    }
    return *this;
}

void CharBuffer::EncodeShittyURL() {
    static char const kHex[] = "0123456789ABCDEF";
    static char const kKeep[] = "!&'()*,-./;=?@_\x7f";
    for (int i = 0; i < fLength; ++i) {
        unsigned char c = static_cast<unsigned char>(fData[i]);
        // strchr also finds the terminating NUL of kKeep, so a zero byte must be ruled out first
        // to become "%00".
        if (IsAlnum(c) || (c != 0 && std::strchr(kKeep, c))) continue;
        if (fCapacity - fLength < 2) IncreaseBufferSize(2);
        std::memmove(fData + i + 3, fData + i + 1, static_cast<std::size_t>(fLength - i));
        fData[i] = '%';
        fData[i + 1] = kHex[c >> 4];
        fData[i + 2] = kHex[c & 15];
        fLength += 2;
        i += 2;
    }
}

void CharBuffer::DecodeURL() {
    // Most texts hold nothing to decode: they are left as they are, and a decoded one is rewritten
    // only from its first '%' or '+' on.
    if (fLength <= 0) return;
    std::size_t const n = static_cast<std::size_t>(fLength);
    void const* const percent = std::memchr(fData, '%', n);
    void const* const plus = std::memchr(fData, '+', n);
    if (!percent && !plus) return;
    char const* const first =
        !percent ? static_cast<char const*>(plus)
        : !plus  ? static_cast<char const*>(percent)
                 : std::min(static_cast<char const*>(percent), static_cast<char const*>(plus));
    // Output starts where reading starts and never gets ahead of it, so decoding needs no second
    // block.
    int out = static_cast<int>(first - fData);
    for (int i = out; i < fLength; ++i) {
        char c = fData[i];
        // A '%' without two hex digits after it is copied as it is: "100%" stays "100%", while
        // "%4a" gives 4 * 16 + 10 = 74, the letter J.
        if (c == '%' && i + 2 < fLength && IsHex(fData[i + 1]) && IsHex(fData[i + 2])) {
            fData[out++] = static_cast<char>(HexValue(fData[i + 1]) * 16 + HexValue(fData[i + 2]));
            i += 2;
        } else if (c == '+') {
            fData[out++] = ' ';
        } else {
            fData[out++] = c;
        }
    }
    fLength = out;
    fData[out] = 0;
}

void CharBuffer::EncodeHTML(bool breaks, bool specials) {
    if (fLength == 0) return;
    std::string out;
    out.reserve(static_cast<std::size_t>(fLength));
    for (int i = 0; i < fLength; ++i) {
        unsigned char c = static_cast<unsigned char>(fData[i]);
        // The byte value is used as the character number, which is right for Latin-1: 0xE9 becomes
        // "&#233;" and, with `specials`, '<' becomes "&#60;".
        if (c >= 0xA0 || (specials && (c == '<' || c == '>' || c == '"' || c == '&'))) {
            out += "&#";
            out += std::to_string(c);
            out += ';';
        } else if (breaks && (c == '\r' || c == '\n')) {
            // CR LF counts as one line end and gives a single break.
            if (c == '\r' && i + 1 < fLength && fData[i + 1] == '\n') ++i;
            out += "<br>";
        } else {
            out += static_cast<char>(c);
        }
    }
    SetText(out.data(), out.size());
}

void CharBuffer::ValidateHTTPHeader() {
    // Whatever stands before the first "HTTP", in any case, is dropped; without a match the text
    // stays unchanged.
    int start = Search("HTTP", 0, 0);
    if (start < 0) return;
    std::string out;
    int i = start;
    while (i < fLength) {
        int end = i;
        while (end < fLength && fData[end] != '\r' && fData[end] != '\n') ++end;
        if (end == fLength) {
            // A last line without a line end is kept as it is.
            out.append(fData + i, static_cast<std::size_t>(end - i));
            break;
        }
        out.append(fData + i, static_cast<std::size_t>(end - i));
        out += "\r\n";
        // The skip below passes the line end and every further byte under 0x21, so empty lines and
        // leading blanks vanish: "HTTP/1.1 200 OK", two line feeds and " A: b" become two lines
        // joined by one CR LF.
        i = end;
        while (i < fLength && static_cast<unsigned char>(fData[i]) < 0x21) ++i;
    }
    // A lone LF that becomes CR LF can make the text longer.
    SetText(out.data(), out.size());
}

// Replaces the text and grows even a fixed buffer. The source must lie outside this block, which
// growing frees before the copy.
void CharBuffer::SetText(char const* text, std::size_t length) {
    if (length > static_cast<std::size_t>(INT_MAX - 1)) ThrowTooLarge();
    int n = static_cast<int>(length);
    if (n > fCapacity || !fData) GrowBufferSize(n - fCapacity);
    if (n > 0) std::memcpy(fData, text, length);
    fLength = n;
    fData[n] = 0;
}

void CharBuffer::EncodeUTF() {
    CharBuffer out;
    // The text is replaced only when the coder reports success; otherwise it stays as it was.
    if (UTFCoder::EncodeUTF(*this, out)) *this = out;
}

void CharBuffer::DecodeUTF() {
    CharBuffer out;
    if (UTFCoder::DecodeUTF(*this, out)) *this = out;
}

// ---- hand-over ----

void CharBuffer::StealBuffer(CharBuffer& other) {
    // Stealing from itself would free the very block it is about to take.
    if (this == &other) return;
    if (fData) FreeChars(fData, BlockSize(fCapacity));
    // The block keeps its charge while changing hands, so the account is not touched. `other` is
    // left without a block and gets a new one when text is assigned to it.
    fData = other.fData;
    fLength = other.fLength;
    fCapacity = other.fCapacity;
    fStep = other.fStep;
    other.fData = nullptr;
    other.fLength = other.fCapacity = 0;
}

char* CharBuffer::ReleaseBuffer() {
    char* block = fData;
    // The block leaves the count: whoever takes it frees it with delete[].
    if (block) osMemoryCredit(BlockSize(fCapacity));
    fData = nullptr;
    fLength = fCapacity = 0;
    return block;
}

// Takes ownership of a block that FreeChars will release with delete[], so it must come from new
// char[]. It needs length + 1 bytes, as the NUL is written at `length`; -1 measures the text.
void CharBuffer::ClaimBuffer(char* block, int length) {
    if (!block) return;
    if (length == -1) {
        std::size_t n = std::strlen(block);
        if (n > static_cast<std::size_t>(INT_MAX - 1)) ThrowTooLarge();
        length = static_cast<int>(n);
    }
    if (length < 0) length = 0;
    if (block != fData) {
        if (fData) FreeChars(fData, BlockSize(fCapacity));
    } else {
        // Claiming the buffer's own block keeps it and only takes back its old charge, which the
        // new length replaces below.
        osMemoryCredit(BlockSize(fCapacity));
    }
    // A block from outside is counted from now on (only counted: it is there already).
    osMemoryCharge(BlockSize(length));
    fData = block;
    fData[length] = 0;
    // Capacity is set to the length even if the block is larger, so the later credit equals the
    // charge made above.
    fLength = fCapacity = length;
}

void CharBuffer::Copy(char const* text) {
    // Empties the buffer before reading `text`, which must therefore not point into it; assignment
    // with = handles that case. Null leaves the buffer empty.
    Reset();
    Append(text);
}

}  // namespace orvik

// The statement compiler: the driver over the two tokenizer levels, the writing primitives of the
// byte-code format, constants, and the variable and tag caches.
#include "compiler/OrvikPage.h"

#include <strings.h>
#include <unicode/unistr.h>

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compiler/ByteCodeVerifier.h"
#include "compiler/PLevelOneGenerator.h"
#include "compiler/PTokenHandlers.h"
#include "compiler/opByteCode.h"
#include "foundation/SameBytes.h"
#include "value/OwnedValue.h"
#include "value/TextDecoder.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantAssign.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// Construct handlers shared by all compilations; written once before any compilation runs.
std::vector<std::pair<int, std::unique_ptr<PTokenGenerator::TokenHandler>>>& TokenHandlers() {
    // A function-local static is built on the first call, so registration does not depend on the
    // order in which global objects are initialised.
    static std::vector<std::pair<int, std::unique_ptr<PTokenGenerator::TokenHandler>>> handlers;
    return handlers;
}
// BuildByteStream calls Initialize on each run; threads that arrive together wait on this flag
// until the first of them has filled the handler list.
std::once_flag gInitOnce;

constexpr unsigned int kConstantFlags = kVarFrozenType | kVarFrozenValue | kVarConstant;

// Data members (a decimal's precision) compare by the language's equality.
bool SameMembers(Variant const* a, Variant const* b) {
    Variant const* ma = a->dataMembers;
    Variant const* mb = b->dataMembers;
    if (!ma && !mb) return true;
    if (!ma || !mb) return false;
    return ma->OpEquals(nullptr, *mb);
}

// Says which types may be merged with an equal constant. SameConstant and ConstantHash have a case
// for each of these types, so a type added here needs a case in both. Other values, such as code,
// get a constant of their own each time.
bool Shareable(Variant const* v) {
    return v->type == kStringType || v->type == kBoolType || v->type == kDecimalType ||
           v->type == kIntegerType;
}

bool SameConstant(Variant const* a, Variant const* b) {
    if (a->type != b->type) return false;
    switch (a->type) {
        case kBoolType:
            return a->value.boolean == b->value.boolean;
        case kIntegerType:
            return a->value.integer == b->value.integer && SameMembers(a, b);
        case kDecimalType:
            // Bit for bit, so that 0.0 and -0.0 stay apart.
            return std::bit_cast<std::uint64_t>(a->value.decimal) ==
                       std::bit_cast<std::uint64_t>(b->value.decimal) &&
                   SameMembers(a, b);
        case kStringType: {
            // A keyword and a plain string with the same text stay two constants, because the flag
            // is part of what the running code sees.
            if ((a->flags & kVarKeyword) != (b->flags & kVarKeyword)) return false;
            icu::UnicodeString const* ta = a->text;
            icu::UnicodeString const* tb = b->text;
            bool bogusA = !ta || ta->isBogus(), bogusB = !tb || tb->isBogus();
            if (bogusA || bogusB) return bogusA && bogusB;
            return *ta == *tb;
        }
        default:
            return false;
    }
}

// A hash of every unit of the text: long texts that differ in one place are common in pages.
std::size_t TextHash(icu::UnicodeString const& text) {
    return std::hash<std::u16string_view>()(
        std::u16string_view(text.getBuffer(), static_cast<std::size_t>(text.length())));
}

std::size_t StringConstantHash(icu::UnicodeString const* text, bool keyword) {
    // Must give the same number as ConstantHash for a finished string value, since
    // WriteStringConstant searches with it before a value exists. A null or bogus text adds
    // nothing to the hash, in step with SameConstant, which takes two such texts as equal.
    std::size_t h = kStringType;
    h ^= keyword ? 0x10u : 0u;
    if (text && !text->isBogus()) h ^= TextHash(*text) << 5;
    return h;
}

// Equal constants hash alike.
std::size_t ConstantHash(Variant const* v) {
    // Data members are left out of the hash: values that differ in them alone merely collide, and
    // SameConstant tells them apart. A decimal is hashed by its bits because it is compared by its
    // bits.
    std::size_t h = v->type;
    switch (v->type) {
        case kBoolType:
            return h ^ (v->value.boolean ? 1u : 2u);
        case kIntegerType:
            return h ^ std::hash<long long>()(v->value.integer);
        case kDecimalType:
            return h ^ std::hash<std::uint64_t>()(std::bit_cast<std::uint64_t>(v->value.decimal));
        case kStringType:
            return StringConstantHash(v->text, (v->flags & kVarKeyword) != 0);
        default:
            return h;
    }
}

// The text buffer a pooled value may bring to a constant of `units`: code lives long, and a buffer
// much larger than its text would stay with it. Text grows with room to spare (a quarter and 128
// units): a buffer within that is kept.
bool KeepsTextBuffer(icu::UnicodeString const& text, int units) {
    // A text of 200 units that grew to 200 + 50 + 128 = 378 keeps its buffer, as 378 / 2 = 189 is
    // within 200. The same buffer offered to a text of 100 units is refused. Up to 256 units the
    // size of the text does not matter.
    int const capacity = text.getCapacity();
    return capacity <= 256 || capacity / 2 <= units;
}

void AppendErrorText(std::string& text, char const* message) {
    if (!text.empty()) text += "\r\n";
    text += message;
}

}  // namespace

// Capital ASCII letters are folded first, so names that NameEqual calls equal hash alike. "Ab" and
// "ab" both give 97 * 5 + 98 = 583. Bytes from 0x80 up are sign-extended, which does no harm as
// NameEqual wants them identical.
std::size_t NameHash::operator()(std::string_view s) const {
    std::uint32_t h = 0;
    for (char const ch : s) {
        int c = static_cast<signed char>(ch);
        if (c >= 'A' && c <= 'Z') c += 0x20;
        h = h * 5u + static_cast<std::uint32_t>(c);
    }
    return h;
}
bool NameEqual::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Setting bit 0x20 folds letters but also pairs other bytes, so the result must lie
        // between 'a' and 'z'. '@' (0x40) and '`' (0x60) agree after folding, yet 0x60 is below
        // 'a' and they stay different.
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
    }
    return true;
}
std::uint32_t NameSlots::Hash(std::string_view name) {
    // Letters differing in case alone hash alike; other bytes may share a hash, not a name.
    std::uint32_t h = 0x811C9DC5u;
    for (char const c : name) h = (h ^ (static_cast<unsigned char>(c) | 0x20u)) * 0x01000193u;
    return h;
}

// Gives the position of the live entry with this name, or -1. While no table exists the entries
// are scanned in order; afterwards the table is probed from the hash onwards until a free place.
// Table places hold the entry's position plus one, so that 0 can mean free.
inline std::ptrdiff_t NameSlots::Locate(std::string_view name, std::uint32_t hash) const {
    auto const same = [&](Entry const& e) {
        // The hash is the cheap test and comes first, then the same spelling, then the comparison
        // that ignores case. An erased entry does not match but keeps its place, so probing still
        // reaches entries that were placed behind it.
        return e.hash == hash && !e.erased &&
               ((e.name.size() == name.size() && SameBytes(e.name.data(), name.data(), name.size())) ||
                NameEqual()(e.name, name));
    };
    if (fTable.empty()) {
        for (std::size_t i = 0; i < fEntries.size(); ++i)
            if (same(fEntries[i])) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    // Masking works as a remainder just for a power of two, so kFirstTable has to be one; doubling
    // keeps it so.
    std::size_t const mask = fTable.size() - 1;
    for (std::size_t i = hash & mask; fTable[i]; i = (i + 1) & mask)
        if (same(fEntries[fTable[i] - 1])) return static_cast<std::ptrdiff_t>(fTable[i] - 1);
    return -1;
}

// The pointer leads into the entry vector and may dangle after the next Set on the same object, so
// callers should read the number at once.
int const* NameSlots::Find(std::string_view name, std::uint32_t hash) const {
    std::ptrdiff_t const at = Locate(name, hash);
    return at >= 0 ? &fEntries[static_cast<std::size_t>(at)].slot : nullptr;
}

// Puts an entry into the first free place from its hash onwards. It does not look for an equal
// name: Set has done that, and a second check would cost a string comparison for each place
// passed.
void NameSlots::Index(std::uint32_t entry) {
    std::size_t const mask = fTable.size() - 1;
    std::size_t i = fEntries[entry].hash & mask;
    while (fTable[i]) i = (i + 1) & mask;
    fTable[i] = entry + 1;
}

void NameSlots::Set(std::string_view name, int slot) {
    std::uint32_t const hash = Hash(name);
    std::ptrdiff_t const at = Locate(name, hash);
    if (at >= 0) {
        fEntries[static_cast<std::size_t>(at)].slot = slot;
        return;
    }
    fEntries.push_back(Entry{hash, slot, false, std::string(name)});
    std::size_t const count = fEntries.size();
    // Up to kListed entries there is no table and Locate scans the list. The entry that exceeds
    // the limit makes the table, and from then on the table is doubled whenever the entries would
    // fill more than half of it.
    if (count <= kListed) return;
    if (2 * count > fTable.size()) {
        try {
            fTable.assign(fTable.empty() ? kFirstTable : 2 * fTable.size(), 0);
        } catch (...) {
            // Takes the new entry back, so that a failed growth does not leave an entry that the
            // table knows nothing of.
            fEntries.pop_back();
            throw;
        }
        // Stops short of the newest entry, which the last line places in either case. With 9
        // entries the loop places 0 to 7 and the line after it places 8.
        for (std::uint32_t e = 0; e + 1 < count; ++e) Index(e);
    }
    Index(static_cast<std::uint32_t>(count - 1));
}

void NameSlots::Erase(std::string_view name) {
    // Marked, so that the table stays as it is; the scope is emptied as a whole later.
    std::ptrdiff_t const at = Locate(name, Hash(name));
    if (at >= 0) fEntries[static_cast<std::size_t>(at)].erased = true;
}

void NameSlots::Empty() {
    // Clearing a vector keeps its room, which is wanted for a small scope that will be filled
    // again. After a scope with many names the swap with empty vectors really gives the memory
    // back.
    if (fEntries.capacity() > 64) {
        std::vector<Entry>().swap(fEntries);
        std::vector<std::uint32_t>().swap(fTable);
        return;
    }
    fEntries.clear();
    fTable.clear();
}

bool NameLess::operator()(std::string const& a, std::string const& b) const {
    // The names are compared as C strings, so whatever follows an embedded NUL does not count.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

OrvikPage::OrvikPage() = default;
OrvikPage::~OrvikPage() = default;

// call_once returns after the list is full, so compilations can read the list without a lock. A
// new kind of construct has to be registered here to be recognised, as BuildByteStream clones the
// handlers from this list.
void OrvikPage::Initialize() {
    std::call_once(gInitOnce, [] {
        AddTokenHandler(new PScriptBlockTokenHandler, 0);
        AddTokenHandler(new PNoProcessTokenHandler, 0);
        AddTokenHandler(new PNoProcessEndTokenHandler, 0);
        AddTokenHandler(new PBracketTokenHandler, 0);
        AddTokenHandler(new PCommentTokenHandler, 0);
        AddTokenHandler(new PODMLTagTokenHandler, 0);
        AddTokenHandler(new PODMLTagEndTokenHandler, 0);
    });
}

void OrvikPage::AddTokenHandler(PTokenGenerator::TokenHandler* handler, int key) {
    // Ownership passes to the unique_ptr before the vector may grow, so the handler is freed if
    // that growth fails. Null is ignored.
    if (handler) TokenHandlers().emplace_back(key, std::unique_ptr<PTokenGenerator::TokenHandler>(handler));
}

void OrvikPage::AdjustDebugOffsets(std::list<DebugOffset>& list, int delta) const {
    // The qualified name is needed: inside the class the plain name would find this member and not
    // the free function.
    orvik::AdjustDebugOffsets(list, delta);
}

void OrvikPage::ConvertDebugList(std::list<DebugOffset> const& list, CharBuffer* out) const {
    orvik::ConvertDebugList(list, out);
}

// ---- Writing primitives ------------------------------------------------------------------------------

int OrvikPage::GetConstantIndexSize(std::uint64_t index) {
    // Byte counts follow the push instructions, which exist for 1, 2 and 4 bytes: index 255 takes
    // 1, 256 takes 2, 65535 still 2, and 65536 takes 4 although 3 would hold it. The result 8
    // marks an index that none of them carries.
    if (index < 256) return 1;
    if (index < 65536) return 2;
    if (index < 16777216) return 4;
    return 8;
}

void OrvikPage::WriteConstantIndex(CodeBuffer* out, std::uint64_t index) {
    int size = GetConstantIndexSize(index);
    if (size <= 4) out->AppendBE(static_cast<std::uint32_t>(index), size);
}

// ---- Constants ---------------------------------------------------------------------------------------

inline std::size_t OrvikPage::ByteKeys::Hash(char const* bytes, std::size_t length) {
    std::uint64_t a = 0, b = 0;
    if (length > 16) {
        // Every byte counts: long runs of text often differ in one place. Eight at a time, the
        // last eight loaded from the end.
        std::uint64_t h = length * 0x9E3779B97F4A7C15ull;
        std::size_t i = 0;
        // The bound is strict so that between 1 and 8 bytes are left for the load from the end.
        // For length 17 the loop reads bytes 0-7 and 8-15, and the last load reads 9-16; for
        // length 24 the last load reads 16-23 and nothing overlaps.
        for (; i + 8 < length; i += 8) {
            std::memcpy(&a, bytes + i, 8);
            h = (h ^ a) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 29;
        }
        std::memcpy(&b, bytes + length - 8, 8);
        h = (h ^ b) * 0x94D049BB133111EBull;
        h ^= h >> 31;
        h *= 0xD6E8FEB86659FD93ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
    // Short keys (names, numbers, short runs of text) from two loads that may overlap.
    if (length >= 8) {
        // With 10 bytes the loads cover 0-7 and 2-9, so each byte is in at least one of them.
        // memcpy is used because the key may start at an unaligned address.
        std::memcpy(&a, bytes, 8);
        std::memcpy(&b, bytes + length - 8, 8);
    } else if (length >= 4) {
        std::uint32_t x, y;
        std::memcpy(&x, bytes, 4);
        std::memcpy(&y, bytes + length - 4, 4);
        a = x;
        b = y;
    } else if (length > 0) {
        // First, middle and last byte cover each length from 1 to 3: for two bytes the positions
        // are 0, 1 and 1, for one byte 0 three times. The length mixed in below separates keys
        // that load the same bytes, such as "a" and "aa".
        a = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[length / 2]) << 8 |
            static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[length - 1])) << 16;
    }
    std::uint64_t h = (a ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= (b + length) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

// Returns a bit for each slot whose tag equals the one sought: hits in slots 1 and 4 give binary
// 10010. A hit is a candidate, as different hashes can share a tag. Tag 0 marks a free slot, so a
// key's own tag must not be 0. The aligned load needs the tags on a 16-byte boundary.
inline unsigned OrvikPage::ByteKeys::Matches(Bucket const& b, std::uint8_t tag) {
#if defined(__SSE2__)
    __m128i const tags = _mm_load_si128(reinterpret_cast<__m128i const*>(b.tags));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(tag)))));
#else
    unsigned m = 0;
    for (unsigned s = 0; s < kBucketSlots && b.tags[s] != 0; ++s)
        if (b.tags[s] == tag) m |= 1u << s;
    return m;
#endif
}

// The bucket must have a free slot. Place makes sure of that by passing over buckets whose last
// slot is taken; without a free slot neither branch would give a usable number.
inline unsigned OrvikPage::ByteKeys::FirstFree(Bucket const& b) {
#if defined(__SSE2__)
    __m128i const tags = _mm_load_si128(reinterpret_cast<__m128i const*>(b.tags));
    return static_cast<unsigned>(std::countr_zero(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_setzero_si128())))));
#else
    unsigned s = 0;
    while (b.tags[s] != 0) ++s;
    return s;
#endif
}

// Returns the constant's index recorded for these bytes, or -1. The text argument is the page text
// that keys not copied refer to by offset, so it has to be the same text that Add was given.
std::int64_t OrvikPage::ByteKeys::Find(Kind kind, std::size_t hash, char const* bytes, std::uint32_t length,
                                       char const* text) const {
    if (fBuckets.empty()) return -1;
    std::uint32_t const h = static_cast<std::uint32_t>(hash);
    std::uint8_t const tag = Tag(h);
    // Length and kind are packed into one number so that one comparison checks both: length 5
    // gives 10 for kind 0 and 11 for kind 1. This needs a kind of one bit and a length below 2^31.
    std::uint32_t const size = length * 2 + kind;
    std::size_t const mask = fBuckets.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        Bucket const& b = fBuckets[i];
        // The expression m &= m - 1 clears the lowest set bit, so binary 10010 visits slot 1,
        // becomes 10000 and then visits slot 4.
        for (unsigned m = Matches(b, tag); m != 0; m &= m - 1) {
            Key const& k = KeyAt(NumberAt(b, static_cast<unsigned>(std::countr_zero(m))));
            if (k.hash == h && k.size == size && SameBytes(Bytes(k, text), bytes, length)) return k.index;
        }
        // Slots fill from the front and Place moves on to the next bucket when the last one is
        // taken. A free last slot therefore means that no key was pushed past this bucket, and the
        // search can end.
        if (b.tags[kBucketSlots - 1] == 0) return -1;
    }
}

inline void OrvikPage::ByteKeys::Place(std::uint32_t hash, std::uint32_t number) {
    std::size_t const mask = fBuckets.size() - 1;
    std::size_t i = hash & mask;
    while (fBuckets[i].tags[kBucketSlots - 1] != 0) i = (i + 1) & mask;
    Bucket& b = fBuckets[i];
    unsigned const s = FirstFree(b);
    b.tags[s] = Tag(hash);
    // Numbers are stored in three bytes, lowest first: 70000 is 0x011170 and is written as 0x70,
    // 0x11, 0x01. The limit in Add keeps numbers within what a slot can hold.
    std::uint8_t* n = b.numbers + 3 * s;
    n[0] = static_cast<std::uint8_t>(number);
    n[1] = static_cast<std::uint8_t>(number >> 8);
    n[2] = static_cast<std::uint8_t>(number >> 16);
}

// Records bytes that the caller has not found with Find; a duplicate is not noticed here. False
// means the table has reached its last number and the key was not stored, so callers must stop
// relying on the keys being complete.
bool OrvikPage::ByteKeys::Add(Kind kind, std::size_t hash, char const* bytes, std::uint32_t length,
                              std::uint64_t index, bool copy, char const* text) {
    if (KeyCount() >= kNumberMask) return false;
    // Keeps the slots at most three quarters full. Some bucket then has a free last slot, without
    // which the loops in Find and Place would not end.
    if (4 * (std::size_t{KeyCount()} + 1) > 3 * kBucketSlots * fBuckets.size()) {
        // Grown from the keys, read in order, rather than from the old slots; the old table stays
        // whole if the new one cannot be had.
        std::vector<Bucket> grown(fBuckets.empty() ? 4 : 2 * fBuckets.size());
        fBuckets.swap(grown);
        // Each key carries its hash, so refilling the larger table does not read the key bytes
        // again.
        for (std::uint32_t n = 0; n < KeyCount(); ++n) Place(KeyAt(n).hash, n);
    }
    std::uint32_t where;
    // A key holds an offset and not a pointer: kept bytes may move when fKept grows. The kKept bit
    // tells an offset into fKept from one into the page text, which is used when the bytes already
    // lie there and need no copy.
    if (copy) {
        where = kKept | static_cast<std::uint32_t>(fKept.size());
        fKept.insert(fKept.end(), bytes, bytes + length);
    } else {
        where = static_cast<std::uint32_t>(bytes - text);
    }
    std::uint32_t const h = static_cast<std::uint32_t>(hash);
    PushKey(Key{h, length * 2 + kind, where, static_cast<std::uint32_t>(index)});
    Place(h, KeyCount() - 1);
    return true;
}

// The first block grows as needed, so that a page with few constants does not pay for a full one.
// Later blocks reserve their whole room at once, so their keys are not moved while the block
// fills.
void OrvikPage::ByteKeys::NewBlock() {
    fKeys.emplace_back();
    if (fKeys.size() > 1) fKeys.back().reserve(kBlock);
}

void OrvikPage::HashIndex::Add(std::size_t hash, unsigned int index) {
    // A compilation holds fewer constants than the slot's numbers reach.
    if (fEntries.size() >= kNumberMask)
        throw osException("OrvikPage::HashIndex - too many constants", kErrAssertion);
    // Places are kept at most three quarters full so that probing meets a free one. Several
    // entries may have the same hash; callers compare the constants themselves.
    if (4 * (fEntries.size() + 1) > 3 * fSlots.size()) {
        std::size_t const size = fSlots.empty() ? 64 : 2 * fSlots.size();
        fSlots.assign(size, 0);
        // For 64 places the shift is 32 - 6 = 26, which leaves 6 bits of a 32-bit value, just
        // enough to number them. The size must therefore stay a power of two.
        fShift = 32 - std::countr_zero(size);
        for (std::size_t n = 0; n < fEntries.size(); ++n)
            Put(fEntries[n].mixed, static_cast<std::uint32_t>(n + 1));
    }
    std::uint32_t const mixed = Mixed(hash);
    fEntries.push_back(Entry{mixed, index});
    Put(mixed, static_cast<std::uint32_t>(fEntries.size()));
}

// Part of the hash and the entry's number share one word, which is why Add refuses more entries
// than kNumberMask. Numbers start at 1 because a word of 0 means a free place.
inline void OrvikPage::HashIndex::Put(std::uint32_t mixed, std::uint32_t number) {
    std::size_t const mask = fSlots.size() - 1;
    std::size_t i = Home(mixed);
    while (fSlots[i] != 0) i = (i + 1) & mask;
    fSlots[i] = Tag(mixed) | number;
}

// Tells whether the bytes lie wholly inside the page text, so that a key can refer to them by
// offset. Addresses are compared as integers, as ordering pointers into unrelated buffers has no
// defined result. Subtracting avoids an overflowing sum: in a text of 100 bytes, offset 90 with
// length 10 fits since 10 <= 100 - 90, and length 11 does not.
bool OrvikPage::InText(char const* bytes, std::size_t length) const {
    auto const at = reinterpret_cast<std::uintptr_t>(bytes);
    auto const text = reinterpret_cast<std::uintptr_t>(fText);
    return fText && at >= text && at - text <= fTextLength && length <= fTextLength - (at - text);
}

inline OrvikPage::ConstantIndex* OrvikPage::IndexOf(var_list_t_ const* list) const {
    // Nearly every look-up is for the list of the one before, which has not shrunk since.
    if (list == fLastIndexed && list->size() >= fLastIndex->seen) [[likely]] {
        fLastIndex->seen = list->size();
        return fLastIndex;
    }
    return IndexOfAnew(list);
}

OrvikPage::ConstantIndex* OrvikPage::IndexOfAnew(var_list_t_ const* list) const {
    if (list != fLastIndexed) {
        auto [entry, made] = fConstantIndex.try_emplace(list);
        // Both shortcuts hold just for a list that starts empty, since constants already there may
        // have come from elsewhere. bytesOnly says that each plain string was recorded by its
        // bytes. It needs ISO-8859-1 as well, where different bytes give different text, so that
        // unknown bytes prove a new string.
        if (made) {
            entry->second.bytesOnly = fLatin1 && list->empty();
            entry->second.wordsOnly = list->empty();
        }
        fLastIndex = &entry->second;
        fLastIndexed = list;
    }
    ConstantIndex& index = *fLastIndex;
    // A list that became shorter may since hold other constants at the recorded positions, so
    // everything known about it is dropped and collected anew.
    if (list->size() < index.seen) {
        index = ConstantIndex();
        index.bytesOnly = fLatin1 && list->empty();
        index.wordsOnly = list->empty();
    }
    index.seen = list->size();
    return &index;
}

// Brings the hash index up to the end of the list for one kind of constant. Strings and other
// types have separate marks, so a search for a string does not hash the numbers. With 10 constants
// and a string mark of 7, positions 7, 8 and 9 are looked at and the mark becomes 10; each
// constant is thus entered once.
OrvikPage::ConstantIndex* OrvikPage::UpdatedConstantIndex(var_list_t_ const* list, bool strings) const {
    ConstantIndex& index = *IndexOf(list);
    unsigned int& indexed = strings ? index.stringsIndexed : index.othersIndexed;
    for (unsigned int i = indexed; i < list->size(); ++i) {
        Variant const* c = (*list)[i].Get();
        if (c && Shareable(c) && (c->type == kStringType) == strings) index.byHash.Add(ConstantHash(c), i);
    }
    indexed = list->size();
    return &index;
}

// Returns the first position holding an equal constant, or -1. The hash goes back to the caller so
// that AddConstant need not compute it again; it stays 0 for values that are not shareable, and
// AddConstant then ignores it.
int OrvikPage::FindConstantDupe(Variant const* value, std::size_t& hash) const {
    hash = 0;
    var_list_t_ const* list = CurrentConstants();
    if (!list || !value || !Shareable(value)) return -1;
    ConstantIndex* index = UpdatedConstantIndex(list, value->type == kStringType);
    hash = ConstantHash(value);
    int first = -1;
    index->byHash.ForEach(hash, [&](unsigned int at) {
        int i = static_cast<int>(at);
        // Entries with one hash are not relied on to come in list order, so the lowest position is
        // picked explicitly.
        if ((first < 0 || i < first) && SameConstant((*list)[at].Get(), value)) first = i;
    });
    return first;
}

int OrvikPage::CheckConstantDupe(Variant const* value) const {
    std::size_t hash;
    return FindConstantDupe(value, hash);
}

// Chooses the shortest push for the index: 5 goes out as bc_pushconst1, 300 as bc_pushconst2 and
// 70000 as bc_pushconst4.
inline void OrvikPage::WriteConstantPush(CodeBuffer* out, std::uint64_t index, int position) {
    int size = GetConstantIndexSize(index);
    AddDebugOffset(out, position);
    out->AppendOp(size == 1   ? bc_pushconst1
                  : size == 2 ? bc_pushconst2
                              : bc_pushconst4,
                  static_cast<std::uint32_t>(index), size <= 4 ? size : 0);
}

// Appends a value without looking for an equal one, which the caller must have done. It takes over
// the value, and frees it if an exception stops it before the list holds it. The hash must be the
// value's ConstantHash, except with fromBytes, where the caller records the constant by its source
// bytes and the hash is not used.
std::uint64_t OrvikPage::AddConstant(CodeBuffer* out, Variant* value, int position, PToken const* at,
                                     std::size_t hash, bool fromBytes) {
    OwnedValue owned(value);  // until the list counts it
    var_list_t_* list = CurrentConstants();
    if (!list) throw osException("OrvikPage::WriteConstant - no constant list", kErrAssertion);
    std::uint64_t const index = list->size();
    if (index >= static_cast<std::uint64_t>(kMaxConstants)) ThrowAt(at, 0, "Too many constants");
    // Constants are read by every thread that runs the code: a string is terminated now and
    // marked final, so that rendering or appending it later never needs to move its text or
    // take its lock.
    unsigned int flags = kConstantFlags;
    if (value->type == kStringType) {
        if (!value->text) {
            value->text = NewTextObject();
            // A missing text hashes without a text part while an empty one has it, so the hash
            // passed in no longer fits.
            hash = ConstantHash(value);
        }
        if (value->text->getTerminatedBuffer()) flags |= kVarTextCached;
    }
    value->flags |= flags;
    PinContainers(*value);
    bool const shareable = Shareable(value);
    // The slot is made first and then handed the value: one count taken, none added and dropped.
    list->push_back(nullptr, var_ref_t_());
    list->back().Set(owned.release(), nullptr);
    // Indexed now when everything before it is, so that it is not hashed again later.
    ConstantIndex* ci = IndexOf(list);
    bool const string = value->type == kStringType;
    // A string whose bytes are not recorded ends the proof by bytes, and an integer not read from
    // its word ends the one by words. A keyword does not matter here, because it is never equal to
    // a plain string.
    if (string && !(value->flags & kVarKeyword) && !fromBytes) ci->bytesOnly = false;
    if (value->type == kIntegerType && !fromBytes) ci->wordsOnly = false;
    unsigned int& mine = string ? ci->stringsIndexed : ci->othersIndexed;
    unsigned int& others = string ? ci->othersIndexed : ci->stringsIndexed;
    // The new constant is not of the other kind, so that kind's mark can step over it if it had
    // reached this position. A mark of 7 becomes 8 after constant 7, which saves a later walk.
    if (others == index) others = static_cast<unsigned int>(index + 1);
    // With fromBytes the mark stays behind on purpose. If a search by value comes later,
    // UpdatedConstantIndex starts at the mark and hashes the constants skipped here; if none
    // comes, that work is saved.
    if (mine == index && !fromBytes) {
        if (shareable) ci->byHash.Add(hash, static_cast<unsigned int>(index));
        mine = static_cast<unsigned int>(index + 1);
    }
    WriteConstantPush(out, index, position);
    return index;
}

// Pushes an equal constant if the list has one, and otherwise appends the value. The value belongs
// to this method in both cases, so the caller must not touch it afterwards. The index returned is
// that of the constant pushed.
std::uint64_t OrvikPage::WriteConstant(CodeBuffer* out, Variant* value, int position, PToken const* at) {
    OwnedValue owned(value);  // until the list counts it
    if (!CurrentConstants()) throw osException("OrvikPage::WriteConstant - no constant list", kErrAssertion);
    std::size_t hash;
    int dupe = FindConstantDupe(value, hash);
    if (dupe >= 0) {
        owned.reset();
        WriteConstantPush(out, static_cast<std::uint64_t>(dupe), position);
        return static_cast<std::uint64_t>(dupe);
    }
    return AddConstant(out, owned.release(), position, at, hash);
}

// Looks a literal up by its spelling, before it has been parsed. On false nothing was written, and
// the caller is expected to make the value and pass it to WriteNewLiteral, which records the
// spelling for next time.
bool OrvikPage::WriteKnownLiteral(CodeBuffer* out, std::string_view text, int position) {
    var_list_t_ const* list = CurrentConstants();
    if (!list) return false;
    ConstantIndex* index = IndexOf(list);
    std::int64_t known = index->keys.Find(ByteKeys::kLiteral, ByteKeys::Hash(text.data(), text.size()),
                                          text.data(), static_cast<std::uint32_t>(text.size()), fText);
    if (known < 0) return false;
    WriteConstantPush(out, static_cast<std::uint64_t>(known), position);
    return true;
}

void OrvikPage::WriteNewLiteral(CodeBuffer* out, Variant* value, std::string_view text, bool decimalWord,
                                int position, PToken const* at) {
    OwnedValue owned(value);  // until the list counts it
    var_list_t_ const* list = CurrentConstants();
    if (!list) {
        WriteConstant(out, owned.release(), position, at);
        return;
    }
    std::size_t const hash = ByteKeys::Hash(text.data(), text.size());
    // Bytes outside the page text may be gone by the next search, so the key takes a copy of them.
    bool const copy = !InText(text.data(), text.size());
    // Every integer so far read from its decimal word, and this word not known: the integer is new.
    bool const newInteger =
        decimalWord && IndexOf(list)->wordsOnly && value->type == kIntegerType && !value->dataMembers;
    // A new integer skips the search by value. The caller must therefore set decimalWord just
    // where different words mean different integers, or one integer would be listed twice. Other
    // literals go through WriteConstant, so two spellings of an equal value can lead to one
    // constant.
    std::uint64_t const index = newInteger ? AddConstant(out, owned.release(), position, at, 0, true)
                                           : WriteConstant(out, owned.release(), position, at);
    ConstantIndex* ci = IndexOf(list);
    // Past the table's last key the integers are found by their value again.
    if (!ci->keys.Add(ByteKeys::kLiteral, hash, text.data(), static_cast<std::uint32_t>(text.size()), index,
                      copy, fText) &&
        newInteger)
        ci->wordsOnly = false;
}

void OrvikPage::WriteStringConstant(CodeBuffer* out, char const* bytes, int length, int position,
                                    PToken const* at) {
    var_list_t_ const* list = CurrentConstants();
    if (!list) {
        // There is nothing to search without a list. The call below ends in WriteConstant, which
        // reports the missing list by throwing.
        DecodeText(fDecoded, bytes, length, fCharset.c_str());
        if (fDecoded.isBogus()) fDecoded.remove();
        WriteStringConstant(out, fDecoded, false, position, at);
        return;
    }
    // The bytes the text decodes from (none: empty).
    if (!bytes || length < -1) length = 0;
    // A length of -1 means text up to its NUL, as WritePageVarPush passes it. Null bytes have
    // already become length 0, so strlen does not receive a null pointer.
    if (length == -1) length = static_cast<int>(std::strlen(bytes));
    char const* key = length > 0 ? bytes : "";
    std::size_t const hash = ByteKeys::Hash(key, static_cast<std::size_t>(length));
    // Equal bytes decode to equal text, whose first equal constant stays the first as the list grows.
    std::int64_t known =
        IndexOf(list)->keys.Find(ByteKeys::kText, hash, key, static_cast<std::uint32_t>(length), fText);
    if (known >= 0) {
        WriteConstantPush(out, static_cast<std::uint64_t>(known), position);
        return;
    }
    bool const copy = !InText(key, static_cast<std::size_t>(length));
    ConstantIndex* index = IndexOf(list);
    if (index->bytesOnly) {
        // Bytes decode one for one: no constant has this text yet. It is decoded into the new
        // constant itself, each ISO-8859-1 byte being its own code point.
        OwnedValue v(NewStringConstantValue(length));
        if (char16_t* units = v->text->getBuffer(length)) {
            // The cast stops sign extension: byte 0xE9 must become U+00E9 and not 0xFFE9.
            for (int i = 0; i < length; ++i) units[i] = static_cast<unsigned char>(key[i]);
            v->text->releaseBuffer(length);
        }
        // If the buffer could not be had, the text is not complete and the general decoding below
        // takes over.
        if (!v->text->isBogus() && v->text->length() == length) {
            index->bytesOnly = false;  // until the bytes are recorded
            std::uint64_t const at0 = AddConstant(out, v.release(), position, at, 0, true);
            index = IndexOf(list);
            // Past the table's last key the constants are found by their text again.
            index->bytesOnly = index->keys.Add(ByteKeys::kText, hash, key, static_cast<std::uint32_t>(length),
                                               at0, copy, fText);
            return;
        }
    }
    DecodeText(fDecoded, key, length, fCharset.c_str());
    if (fDecoded.isBogus()) fDecoded.remove();
    // Other bytes may already have produced this text. The key then leads to that earlier
    // constant, and the next search for these bytes needs no decoding.
    std::uint64_t const written = WriteStringConstant(out, fDecoded, false, position, at);
    IndexOf(list)->keys.Add(ByteKeys::kText, hash, key, static_cast<std::uint32_t>(length), written, copy,
                            fText);
}

// Searches by text first and makes a value just when no equal constant exists. It returns the
// index of the constant pushed, whether found or new.
std::uint64_t OrvikPage::WriteStringConstant(CodeBuffer* out, icu::UnicodeString const& text, bool keyword,
                                             int position, PToken const* at) {
    std::size_t hash = 0;
    if (var_list_t_ const* list = CurrentConstants()) {
        ConstantIndex* index = UpdatedConstantIndex(list, true);
        int first = -1;
        hash = StringConstantHash(&text, keyword);
        index->byHash.ForEach(hash, [&](unsigned int at) {
            Variant const* c = (*list)[at].Get();
            int i = static_cast<int>(at);
            // Strings share the hash index with the other types, so the type has to be checked
            // before the text is read.
            if ((first < 0 || i < first) && c->type == kStringType &&
                ((c->flags & kVarKeyword) != 0) == keyword && c->text && !c->text->isBogus() &&
                *c->text == text)
                first = i;
        });
        if (first >= 0) {
            WriteConstantPush(out, static_cast<std::uint64_t>(first), position);
            return static_cast<std::uint64_t>(first);
        }
    }
    OwnedValue v(NewStringConstantValue(text.length()));
    // setTo copies the units into the value's own buffer. Plain assignment could make both strings
    // share one buffer, and a constant is meant to own its text.
    if (!text.isBogus()) v->text->setTo(text.getBuffer(), text.length());
    if (keyword) v->flags |= kVarKeyword;
    // A text that is no bogus one has been looked for above: it is new.
    if (CurrentConstants() && !text.isBogus() && v->type == kStringType && v->text && !v->text->isBogus())
        return AddConstant(out, v.release(), position, at, hash);
    // A bogus text matches nothing in the search above, so WriteConstant searches again with the
    // finished value.
    return WriteConstant(out, v.release(), position, at);
}

Variant* OrvikPage::NewConstantValue() {
    // The constants of freed code go back to the thread's pool: taken from it, a compilation makes
    // few values of its own.
    Variant* v = NewVariant(nullptr);
    // With 0 units asked for, a buffer of more than 256 units fails the test and is dropped.
    if (v->text && !KeepsTextBuffer(*v->text, 0)) *v->text = icu::UnicodeString();
    return v;
}

Variant* OrvikPage::NewStringConstantValue(int units) {
    OwnedValue v(NewVariant(nullptr));
    v->type = kStringType;
    if (!v->text)
        v->text = NewTextObject();
    else if (!KeepsTextBuffer(*v->text, units))
        *v->text = icu::UnicodeString();
    return v.release();
}

// Makes a string value outside the constant list: nothing is written and no equal constant is
// looked for. The caller owns the result. Bytes that decode to a bogus text give an empty string.
Variant* OrvikPage::MakeStringConstant(char const* bytes, int length) const {
    icu::UnicodeString text;
    DecodeText(text, bytes, length, fCharset.c_str());
    OwnedValue v(Variant::_New());
    if (text.isBogus())
        v->SetString(u"", 0);
    else
        v->SetString(text.getBuffer(), text.length());
    return v.release();
}

// Returns the counter before raising it, so numbers run from the 0 set by BuildByteStream up to
// kMaxSlots - 1. The next request throws at the given token.
int OrvikPage::TakeSlot(PToken const* at) {
    if (fSlotCounter >= kMaxSlots) ThrowAt(at, 0, "Too many variables");
    return fSlotCounter++;
}

// A variable that already has a slot is pushed from it. Otherwise its name is pushed as a constant
// and looked up at run time, and bc_lsave2 stores the result in a new slot if caching is on.
void OrvikPage::WritePageVarPush(CodeBuffer* out, char const* name, int position, PToken const* at) {
    int slot = FindCachedVar(name);
    if (slot >= 0) {
        WriteSlotOp(out, bc_lpush, slot, position);
        return;
    }
    WriteStringConstant(out, name, -1, position, at);
    WriteByteCode(out, bc_pushpagevarc, position);
    if (ShouldCacheVar()) {
        slot = TakeSlot(at);
        WriteSlotOp(out, bc_lsave2, slot, position);
        // The name is cached after the saving instruction is written; if taking the slot throws,
        // no later code can read a slot that was never filled.
        CacheVar(name, slot);
    }
}

void OrvikPage::ThrowAt(PToken const* at, int expected, char const* name) const {
    PToken t;
    if (at) {
        t = *at;
    } else {
        // Outside a compilation fText is null, so an empty string takes its place.
        t.text = fText ? fText : "";
    }
    TagSyntaxException::Throw(fSession, name ? name : fSourceName, t, expected);
}

// ---- Variable and tag caches -------------------------------------------------------------------------

void OrvikPage::PushVarCache() {
    if (fSpareVarCaches.empty()) {
        fVarCaches.emplace_front();
        return;
    }
    // Scopes lie innermost first. A spare is moved to the front without allocating, and it is
    // emptied here because PopVarCache puts it away with its old names and flags.
    fVarCaches.splice(fVarCaches.begin(), fSpareVarCaches, fSpareVarCaches.begin());
    var_cache_t& scope = fVarCaches.front();
    scope.vars.Clear();
    scope.locals.Clear();
    scope.tags.Clear();
    scope.flags = 0;
}
void OrvikPage::PopVarCache() {
    if (fVarCaches.empty()) return;
    // Sixteen spares cover usual nesting; scopes beyond that are freed.
    if (fSpareVarCaches.size() < 16)
        fSpareVarCaches.splice(fSpareVarCaches.begin(), fVarCaches, fVarCaches.begin());
    else
        fVarCaches.pop_front();
}
void OrvikPage::SetVarCacheFlag(int bit) {
    // The argument is a bit number and not a mask: 0 sets the value 1. Numbers outside 0 to 31 are
    // ignored, since shifting by them would be undefined.
    if (!fVarCaches.empty() && bit >= 0 && bit < 32) fVarCaches.front().flags |= (1 << bit);
}
void OrvikPage::ClearVarCacheFlag(int bit) {
    if (!fVarCaches.empty() && bit >= 0 && bit < 32) fVarCaches.front().flags &= ~(1 << bit);
}
bool OrvikPage::ShouldCacheVar() const {
    return !fVarCaches.empty() && !(fVarCaches.front().flags & kVarCacheOff);
}

// Searches from the innermost scope outwards and returns the slot or -1. A scope marked
// kVarCacheStop is still searched itself, but nothing outside it is. The name is hashed once for
// the whole walk.
int OrvikPage::FindCached(bool locals, std::string_view key) {
    std::uint32_t const hash = NameSlots::Hash(key);
    for (auto scope = fVarCaches.begin(); scope != fVarCaches.end(); ++scope) {
        NameSlots const& map = locals ? scope->locals : scope->vars;
        if (int const* found = map.Find(key, hash)) {
            int slot = *found;
            // A hit further out is copied into the innermost scope so that the next search ends at
            // once. It is not copied if caching is off in the scope where it was found.
            if (scope != fVarCaches.begin() && !(scope->flags & kVarCacheOff))
                (locals ? fVarCaches.front().locals : fVarCaches.front().vars).Set(key, slot);
            return slot;
        }
        if (scope->flags & kVarCacheStop) break;
    }
    return -1;
}

int OrvikPage::FindCachedVar(char const* name) {
    return name ? FindCached(false, std::string_view(name)) : -1;
}
int OrvikPage::FindCachedLocal(char const* name) {
    return name ? FindCached(true, std::string_view(name)) : -1;
}

void OrvikPage::CacheVar(char const* name, int slot) {
    if (!fVarCaches.empty() && name) fVarCaches.front().vars.Set(name, slot);
}
void OrvikPage::CacheLocal(char const* name, int slot) {
    if (!fVarCaches.empty() && name) fVarCaches.front().locals.Set(name, slot);
}
void OrvikPage::UnCacheLocal(char const* name) {
    // Erases in the innermost scope alone, so an entry of the same name further out can be found
    // again.
    if (!fVarCaches.empty() && name) fVarCaches.front().locals.Erase(name);
}
void OrvikPage::UnCacheVar(char const* name) {
    if (!name) return;
    // FindCached copies names inwards, so one variable may be listed in several scopes. Each has
    // to drop it, also those beyond a kVarCacheStop mark.
    for (auto& scope : fVarCaches) scope.vars.Erase(name);
}
// A call may remove a page variable (a tag's var_remove, a module's removal, a member a shortcut runs):
// a slot kept across it would still hold the removed variable, so that setting the name again misses
// the page's map. The slots of the code that makes the call go; an enclosing definition's code runs
// elsewhere.
void OrvikPage::UnCacheVarsAfterCall() {
    for (auto& scope : fVarCaches) {
        scope.vars.Clear();
        // The marked scope has been cleared by now; the walk stops before the scopes around it.
        if (scope.flags & kVarCacheStop) break;
    }
}

int OrvikPage::FindBoundTag(std::string_view name) const {
    // Most pages define no tag: their names are not hashed for it.
    if (!fTagsBound) return -1;
    // Walks the scopes as FindCached does, with the same stop, but copies nothing inwards, so
    // ForgetBoundTag finds a binding where BindTag put it.
    std::uint32_t const hash = NameSlots::Hash(name);
    for (var_cache_t const& scope : fVarCaches) {
        if (int const* found = scope.tags.Find(name, hash)) return *found;
        if (scope.flags & kVarCacheStop) break;
    }
    return -1;
}
void OrvikPage::BindTag(std::string_view name, int slot) {
    if (fVarCaches.empty()) return;
    fVarCaches.front().tags.Set(name, slot);
    fTagsBound = true;
}
void OrvikPage::ForgetBoundTag(std::string_view name) {
    if (!fTagsBound) return;
    // An empty name drops the bindings of each scope, another name just its own. The walk does not
    // halt at kVarCacheStop. fTagsBound stays set, which costs later searches a little time but
    // does not change their result.
    for (var_cache_t& scope : fVarCaches) {
        if (name.empty())
            scope.tags.Clear();
        else
            scope.tags.Erase(name);
    }
}

void OrvikPage::NoteDefinedTag(std::string_view name) {
    // fDefinedTags is used as a set: the slot number 0 has no meaning.
    if (!name.empty()) fDefinedTags.Set(name, 0);
}
bool OrvikPage::DefinesTag(std::string_view name) const {
    // Find returns a pointer, so it is the presence of the name that counts and not the stored 0.
    return !fDefinedTags.IsEmpty() && fDefinedTags.Find(name);
}

// ---- Token walkers ------------------------------------------------------------------------------------

namespace {

// Moves the iterator from an opening token to its matching close and leaves it on that close, not
// behind it. For ( a ( b ) c ) the depth runs 1, 2, 1, 0 and the walk ends on the last token. The
// start should be the opening token, as a close met first would upset the count.
void MovePastPair(OrvikPage::iterator& it, OrvikPage::iterator const& end, int open, int close, int expected,
                  char const* name, SessionInfo* session) {
    // An empty range has no token to report, so the error carries an empty one.
    if (it == end) {
        PToken none;
        none.text = "";
        OrvikPage::TagSyntaxException::Throw(session, name, none, expected);
    }
    int depth = 0;
    OrvikPage::iterator last = it;
    for (; it != end; ++it) {
        last = it;
        if (it->type == open) {
            ++depth;
        } else if (it->type == close) {
            if (--depth == 0) return;
        }
    }
    // Without a match the iterator goes back to the last token, which can still be read, and the
    // error is reported there.
    it = last;
    OrvikPage::TagSyntaxException::Throw(session, name, *last, expected);
}

}  // namespace

void OrvikPage::MovePastBlock(iterator& it, iterator const& end, char const* name, SessionInfo* session) {
    MovePastPair(it, end, kL2OpenBrace, kL2CloseBrace, kL2CloseBrace, name ? name : fSourceName, session);
}

void OrvikPage::MovePastGroup(iterator& it, iterator const& end, char const* name, SessionInfo* session) {
    MovePastPair(it, end, kL2OpenParen, kL2CloseParen, kL2CloseParen, name ? name : fSourceName, session);
}

opEncodingType OrvikPage::GetDefaultEncoding(std::list<CtrlRec> const& controlStack) {
    if (controlStack.size() <= 1) return encodeHTML;
    auto it = controlStack.end();
    // The walk runs from the innermost record outwards and ends before the first, so the base
    // record is not looked at. The nearest encoding record decides, even if its auxA is negative,
    // which means HTML.
    while (--it != controlStack.begin()) {
        if (it->kind == kCtrlEncoding)
            return it->auxA >= 0 ? static_cast<opEncodingType>(it->auxA) : encodeHTML;
    }
    return encodeHTML;
}

// ---- Closing the innermost record ---------------------------------------------------------------------

void OrvikPage::PopCtrl(CodeBuffer& out, std::list<handler_rec_t>& outHandlers) {
    if (fCtrlStack.empty()) return;
    CtrlRec& rec = fCtrlStack.back();
    bool debug = (fFlags & kFlagDebug) != 0;
    // Everything in the record was counted from its own start and is shifted by this. With 100
    // bytes in out, a handler for 10-20 with code at 25 becomes 110-120 with code at 125.
    std::uint32_t start = static_cast<std::uint32_t>(out.Length());
    for (CodeBuffer& buf : rec.code) out.Append(std::move(buf), debug);
    // Taken before the handler code is appended, so that a handler does not guard its own code.
    // After 40 bytes of body at 100, a handler of 15 bytes lies at 140 and is listed as 100, 140,
    // 140, 15. Handlers from inside the body are listed ahead of it.
    std::uint32_t codeEnd = static_cast<std::uint32_t>(out.Length());
    for (handler_rec_t h : rec.handlers) {
        h.begin += start;
        h.end += start;
        h.start += start;
        outHandlers.push_back(h);
    }
    for (CodeBuffer& buf : rec.handlerCode) {
        std::uint32_t hStart = static_cast<std::uint32_t>(out.Length());
        std::uint32_t hLength = static_cast<std::uint32_t>(buf.Length());
        out.Append(std::move(buf), debug);
        outHandlers.push_back({start, codeEnd, hStart, hLength});
    }
    DropCtrl();
}

CtrlRec& OrvikPage::PushCtrl(std::int32_t kind) {
    if (fSpareCtrl.empty()) return fCtrlStack.emplace_back(kind);
    CtrlRec& rec = fSpareCtrl.back();
    if (rec.code.empty()) NewOperand(rec.code);  // before it is open: a failure leaves it spare
    // A reused record keeps its old values, so fields that a new one would have set are reset
    // here. A field added to CtrlRec needs the same, here or in DropCtrl.
    rec.kind = kind;
    rec.slot = rec.jumpOperand = rec.bodyStart = rec.auxA = rec.auxB = rec.elseSeen = -1;
    rec.abortCount = rec.continueCount = 0;
    // Splicing moves the list node and not the record, so references to the record and its buffers
    // stay valid.
    fCtrlStack.splice(fCtrlStack.end(), fSpareCtrl, std::prev(fSpareCtrl.end()));
    return fCtrlStack.back();
}

void OrvikPage::DropCtrl() {
    CtrlRec& rec = fCtrlStack.back();
    // The stack must not be empty. A record with a constant list of its own is destroyed, and so
    // is one that finds sixteen spares already there.
    if (fSpareCtrl.size() >= 16 || rec.constants) {
        fCtrlStack.pop_back();
        return;
    }
    for (std::list<CodeBuffer>* list : {&rec.code, &rec.handlerCode}) {
        // Usually all of them fit the spares: handed over in one splice, in the order one by one would.
        bool small = fSpareOperands.size() + list->size() <= kMostSpareOperands;
        // A single oversized buffer sends the whole list down the slower path, where DropOperand
        // deals with each buffer separately.
        for (auto it = list->begin(); small && it != list->end(); ++it)
            small = it->Capacity() <= kLargestSpareOperand;
        if (small)
            fSpareOperands.splice(fSpareOperands.end(), *list);
        else
            while (!list->empty()) DropOperand(*list, list->begin());
    }
    // PushCtrl does not clear the handlers, so they must be gone before the record is reused. The
    // record goes to the end of the spares, where PushCtrl takes from, so the last one dropped is
    // reused first.
    rec.handlers.clear();
    fSpareCtrl.splice(fSpareCtrl.end(), fCtrlStack, std::prev(fCtrlStack.end()));
}

void OrvikPage::CheckNesting(PToken const& at) const {
    // The base record is no structure of the page's.
    if (fCtrlStack.size() > static_cast<std::size_t>(kMaxOpenStructures))
        TagSyntaxException::Throw(fSession, "Too deeply nested", at, 0);
}

// Turns the value into a code value with its own bytes, constants and handlers, and compiles the
// source into them. The result is 0 or an error code; after a failed compilation the value is
// still a code value, but without code.
int OrvikPage::BuildTag(Variant* value, char const* name, PToken& source, SessionInfo* session, int flags) {
    if (!value) return kErrInvalidParam;
    value->Init();
    value->SetType(kCodeType, nullptr);
    var_code_t_* payload = value->GetCode();
    if (!payload) return kErrInvalidParam;
    payload->SetCode(new CharBuffer());
    delete payload->constants;
    // Cleared before the allocation below: if that throws, the payload must not keep a pointer to
    // the list just freed.
    payload->constants = nullptr;
    payload->constants = new var_list_t_();
    payload->SetHandlers(new std::list<handler_rec_t>());
    int const rc = BuildByteStream(payload->GetByteCode(), nullptr, payload->constants, payload->handlers,
                                   name, source, session, flags);
    // BuildByteStream collects the positions of slot reads in this member and clears it on its
    // next run, so they are moved out now.
    payload->slotReads = std::move(fSlotReads);
    return rc;
}

// ---- The driver ---------------------------------------------------------------------------------------

void OrvikPage::AppendError(char const* message) {
    // A page that is all errors must not make an error text without end.
    if (fErrorCount++ < kMaxListedErrors) AppendErrorText(fErrorText, message);
}

// Compiles the inside of one construct. Its tokens are first offered to TryControlSymbol if they
// begin with a name; a result of 2 ends the work there. Anything else is compiled as an expression
// whose value is then output.
void OrvikPage::CompileBody(PTokenGenerator::TokenHandler* handler, PToken& body) {
    if (!handler) return;
    PTokenGenerator* lexer = handler->GetNextLevelGenerator(body);
    if (!lexer) return;
    // The list comes from the spares and goes back to them (cleared, its room kept) when done.
    TokenList tokens;
    if (!fSpareTokens.empty()) {
        tokens.swap(fSpareTokens.back());
        fSpareTokens.pop_back();
    }
    // Runs on each way out, exceptions included. fTokens must not point to the local list once
    // that is gone, and a destructor must not let an exception escape, hence the catch.
    struct Forget {
        TokenList*& tokens;
        TokenList& list;
        std::vector<TokenList>& spares;
        ~Forget() {
            tokens = nullptr;
            list.clear();
            try {
                spares.push_back(std::move(list));
            } catch (...) {  // out of memory: the list is simply freed
            }
        }
    } forget{fTokens, tokens, fSpareTokens};
    lexer->AppendAll(tokens);
    if (tokens.empty()) return;
    // Copied rather than referred to, because the list is reachable through fTokens during
    // compilation and the position is needed at the end.
    PToken const first = tokens.front();
    fTokens = &tokens;
    iterator it = tokens.begin();
    iterator end = tokens.end();
    if (first.type == kL2Name && TryControlSymbol(it, end, fSession) == 2) return;
    // TryControlSymbol receives the iterator by reference and may have moved it, so the expression
    // starts again from the first token.
    it = tokens.begin();
    // Not plain are a lone name, a name before a colon and a name before an opening parenthesis.
    // In "a + b" the name is followed by something else, so it is plain, as is "1 + 2".
    bool plain = !(first.type == kL2Name &&
                   (tokens.size() == 1 || tokens[1].type == kL2Colon || tokens[1].type == kL2OpenParen));
    WriteExpression(CurrentCode(), fSourceName, it, end, plain ? 2 : 0, plain, fSession, nullptr, 0);
    WriteByteCode(CurrentCode(), bc_output, first.start);
}

// What the compiler delivers passes the check that code from outside must pass, with nothing left on
// the stack: a failure here is the compiler's fault, reported as such instead of run.
int OrvikPage::CheckCompiled(CodeBuffer const& code, std::list<handler_rec_t> const& handlers,
                             var_list_t_ const* constants) {
    std::string problem;
    int rc = VerifyByteCode(code.Bytes(), static_cast<std::size_t>(code.Length()),
                            constants ? constants->size() : 0, &handlers, &problem, VerifyStack::kCompiled);
    // Definition bodies, brace blocks and criteria are code values among the constants.
    if (rc == 0 && constants) rc = VerifyCodeConstants(*constants, &problem, VerifyStack::kCompiled);
    if (rc != 0) AppendError(("The compiled code fails the byte-code check: " + problem).c_str());
    return rc;
}

// Compiles a source into the given buffers and returns 0, or kErrSyntax when errors were added to
// fErrorText. Syntax errors are collected construct by construct, so one run can report several.
// Code, handlers and debug offsets are delivered on success alone. Other exceptions are passed on
// after the compiler's state and the constant lists are cleared.
int OrvikPage::BuildByteStream(CharBuffer* code, CharBuffer* debugOffsets, var_list_t_* constants,
                               std::list<handler_rec_t>* handlers, char const* name, PToken& source,
                               SessionInfo* session, int flags) {
    Initialize();
    fSlotReads.clear();

    // The handlers scan to the text's terminating NUL: a source that does not end there is compiled
    // from a terminated copy.
    std::int32_t end = source.end > 0 ? source.end : 0;
    // Declared at this level because fText may point into it until the end of the compilation.
    std::string copy;
    std::string_view text;
    if (source.text && end > 0 && source.text[end] == 0) {
        text = std::string_view(source.text, static_cast<std::size_t>(end));
    } else {
        if (source.text && end > 0) copy.assign(source.text, static_cast<std::size_t>(end));
        text = std::string_view(copy.c_str(), copy.size());
    }

    std::int32_t start = source.start > 0 ? source.start : 0;
    if (start > end) start = end;
    if (end - start >= 4 && static_cast<unsigned char>(text[start]) == 0xEF &&
        static_cast<unsigned char>(text[start + 1]) == 0xBB &&
        static_cast<unsigned char>(text[start + 2]) == 0xBF) {
        fCharset = "UTF8";
        // The mark is not part of the page's text, so it is skipped here and in the caller's
        // token. Without it the bytes are read as ISO-8859-1.
        start += 3;
        source.start = start;
    } else {
        fCharset = "iso8859-1";
    }

    // Flags are added to those already set, so one given for an earlier compilation stays in
    // force.
    fFlags |= flags;
    fSourceName = name;
    fSession = session;
    fPendingOp = 0;
    fText = text.data();
    fTextLength = text.size();
    fLatin1 = fCharset == "iso8859-1";
    fConstantLists.push_back(constants);
    fVarCaches.clear();
    PushVarCache();
    fTagsBound = false;
    fSlotCounter = 0;
    fCtrlStack.clear();
    // The base record gathers the code of the whole page. It is the one that must be left when the
    // page ends.
    PushCtrl(kCtrlBase);
    fContainerTags.clear();

    std::size_t errorsBefore = fErrorText.size();
    fErrorCount = 0;
    TagSyntaxException::CountLinesOf lines(fText);
    std::list<handler_rec_t> newHandlers;
    CodeBuffer out;
    try {
        PToken src{fText, start, end, 0, 0};
        PLevelOneGenerator gen(src);
        // Each compilation works on its own clones, because the registered handlers are shared by
        // all threads.
        for (auto const& h : TokenHandlers()) gen.AddHandler(h.second->Clone());
        gen.InitTokenLookupTable();

        while (gen.HasMore()) {
            // The try is inside the loop so that a faulty construct is noted and reading goes on
            // with the next one.
            try {
                PToken t = gen.GetNext();
                if (t.type == kPTokenCloser) continue;
                if (t.type == kPTokenOpener) {
                    PToken b = gen.GetNext();
                    // An opener directly followed by its closer is an empty construct and writes
                    // nothing.
                    if (b.type == kPTokenCloser) continue;
                    if (b.type != kPTokenBody) TagSyntaxException::Throw(session, name, b, 1);
                    try {
                        CompileBody(gen.CurrentHandler(), b);
                    } catch (...) {
                        // A construct that failed halfway may leave an operator pending or caching
                        // switched off. Both are reset here as after success, so that the next
                        // construct does not inherit them.
                        fPendingOp = 0;
                        ClearVarCacheFlag(0);
                        throw;
                    }
                    fPendingOp = 0;
                    ClearVarCacheFlag(0);
                    continue;
                }
                if (t.Length() > 0) {
                    // Text between constructs becomes a string constant that is pushed and output
                    // as it stands.
                    WriteStringConstant(CurrentCode(), t.text + t.start, t.Length(), t.start, &t);
                    WriteByteCode(CurrentCode(), bc_output, t.start);
                }
            } catch (TagSyntaxException const& e) {
                AppendError(e.Message());
            }
        }

        // Appended as it is: only caught syntax errors are separated from the text before them.
        if (fCtrlStack.size() > 1) fErrorText += "Container was not closed.\r\n";
        // fErrorCount also rises for errors that were not listed, so the difference is the number
        // left out. AppendError would refuse this line, the limit being reached, so the text is
        // extended directly.
        if (fErrorCount > kMaxListedErrors)
            AppendErrorText(
                fErrorText,
                ("And " + std::to_string(fErrorCount - kMaxListedErrors) + " more errors.").c_str());
        // Code is gathered just for a page without errors; otherwise it is dropped with the record
        // below.
        if (fErrorText.size() == errorsBefore) PopCtrl(out, newHandlers);
    } catch (...) {
        // Lists opened inside the page may still be on the stack, so each is emptied and not just
        // the caller's.
        for (var_list_t_* list : fConstantLists)
            if (list) list->clear(nullptr);
        fConstantLists.clear();
        fConstantIndex.clear();
        fLastIndexed = nullptr;
        fLastIndex = nullptr;
        fCtrlStack.clear();
        fText = nullptr;
        throw;
    }

    fConstantLists.clear();
    // The index is keyed by the address of a list. A later list at the same address would
    // otherwise be taken for this one, and its constants looked up in stale entries.
    fConstantIndex.clear();
    fLastIndexed = nullptr;
    fLastIndex = nullptr;
    fCtrlStack.clear();
    fVarCaches.clear();
    fText = nullptr;
    // Compared with the length at the start, as the text may still hold errors from an earlier
    // compilation.
    if (fErrorText.size() != errorsBefore) return kErrSyntax;
#ifdef ORVIK_VERIFY_COMPILED
    if (int rc = CheckCompiled(out, newHandlers, constants)) return rc;
#endif

    if (code) {
        std::uint32_t const base = static_cast<std::uint32_t>(code->Length());
        // Positions in out count from its own start. If the buffer already holds 50 bytes, a read
        // at 12 is recorded as 62. This has to happen before the code is appended, while the
        // length is still the old one.
        for (std::int32_t at : out.SlotReads()) fSlotReads.push_back(base + static_cast<std::uint32_t>(at));
    }
    // Into an empty buffer the block is handed over, not copied.
    if (code && out.Length() > 0 && code->Length() == 0)
        out.MoveInto(*code);
    else if (code && out.Length() > 0)
        code->Append(reinterpret_cast<char const*>(out.Bytes()), static_cast<unsigned int>(out.Length()));
    if (handlers) handlers->splice(handlers->end(), newHandlers);
    if ((fFlags & kFlagDebug) && debugOffsets) ConvertDebugList(out.Debug(), debugOffsets);
    return 0;
}

}  // namespace orvik

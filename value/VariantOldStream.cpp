/*
 * Rebuilds values from a stream of nested binary records. ReadValueOldStream copies the bytes into
 * a stream and passes it through OldStreamIn to a Reader, whose Record checks the header, has
 * Payload read the body and takes the flag word last. Containers come back to Record through
 * NewRecord, one depth further down. The methods share one stream position, so the order of reads
 * is the format: a read left out or moved would shift what follows. A thrown osException releases
 * the values held on the way up and becomes a return code in ReadValueOldStream.
 */
#include "value/VariantOldStream.h"

#include <cstdint>
#include <cstring>

#include "foundation/osDataStream.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "foundation/osStream.h"
#include "value/ValueServices.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr char kMagic[4] = {'v', 'a', 'n', 't'};
constexpr char kReadError[] = "Error reading data from stream";

// Bits of a stored flag word that describe the stored value itself. The others mark a value's role
// in a running program (cached rendering, constant, prototype, pending move or reference) and would
// make a loaded value read wrong.
constexpr unsigned int kStoredFlags =
    kVarFrozenType | kVarFrozenValue | kVarKeyword | kVarTransient | kVarTraceCalls;

// The smallest record: a wrong magic consumes 4 bytes and stops there.
constexpr std::uint32_t kMinRecordBytes = 4;

class Reader {
public:
    explicit Reader(osIStream& stream) : fStream(stream), fState(GetInnermostExecState()) {}

    void Record(Variant& v, int depth);

private:
    std::uint32_t U32() {
        unsigned char b[4];
        fStream.ReadBlock(b, 4);
        // Big-endian: the bytes 0, 0, 1, 2 give 258. The high bytes are widened first, since
        // shifting a promoted int by 24 could reach its sign bit.
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    }
    std::uint32_t Remaining() const {
        int const left = fStream.GetLength() - fStream.GetMarker();
        // A marker past the end must give 0; converted to unsigned, a negative difference would
        // pass nearly any count.
        return left > 0 ? static_cast<std::uint32_t>(left) : 0;
    }
    // A count of items of at least `unit` bytes each that the rest of the stream can hold.
    std::uint32_t Count(std::uint32_t unit) {
        // The count word is read first, so Remaining covers only what follows it. With 20 bytes
        // left and a unit of 8, a count of 2 passes and 3 throws. Dividing avoids the overflow
        // that n * unit could have.
        std::uint32_t const n = U32();
        if (n > Remaining() / unit) throw osException(kReadError, kErrStreamRead);
        return n;
    }
    // A record read into a new value, counted once (the caller's); released when reading throws.
    Variant* NewRecord(int depth) {
        var_ref_t_ made(NewVariant(fState));
        Record(*made, depth);
        Variant* v = made.Get();
        // Counted for the caller before the holder lets go; the other way round the value could be
        // released here. Callers put the result into a holder and then release this count.
        v->Retain();
        made.Remove(fState);
        return v;
    }
    // The text that names a key: a pair's first part, else the value.
    static icu::UnicodeString KeyText(Variant const* key) {
        Variant const* k = key->GetReferenceDeep();
        if (var_pair_t_ const* pair = k->type == kPairType ? k->GetPair() : nullptr)
            k = pair->first.Get() ? pair->first.Get() : k;
        UChar const* text = k->GetString(nullptr);
        return text ? icu::UnicodeString(text) : icu::UnicodeString();
    }
    void Payload(Variant& v, unsigned int type, std::uint32_t version, int depth);
    // Takes over the count that NewMap made. The slot gets its new table before the old one is
    // released, so it does not point at a released table in between.
    void SetTable(Variant*& slot, Variant* table) {
        Variant* old = slot;
        slot = table;
        if (old) old->Release(fState);
    }
    Variant* NewMap() {
        Variant* map = NewVariant(fState);
        map->Retain();
        map->SetType(kMapType, fState);
        return map;
    }
    void SetParent(Variant& v, Variant* parent) {
        Variant* old = v.parent;
        v.parent = parent;  // the count the caller made
        parent->child = &v;
        if (old) old->Release(fState);
    }
    void CustomSecondForm(Variant& v, int depth);
    void CustomFirstForm(Variant& v, int depth);
    void RunTypeConstructor(icu::UnicodeString const& typeName);

    osIStream& fStream;
    OPExecState* fState;
};

void Reader::Record(Variant& v, int depth) {
    // Cleared before any check, so each early exit below leaves a defined value.
    v.Init();
    // The outermost record has depth 0, so depth 200 still loads and 201 throws. This bounds the
    // recursion through NewRecord, and with it the call stack.
    if (depth > kOldStreamMaxDepth)
        throw osException("Stream values were nested too deeply.", kErrStreamRead);
    char magic[4];
    fStream.ReadBlock(magic, 4);
    if (std::memcmp(magic, kMagic, 4) != 0) {
        osLogMessage(2, "Stream was not a Variant stream.");
        // No version, type or flag word is read on this path; a container goes on with its next
        // record right after these 4 bytes.
        return;
    }
    std::uint32_t const version = U32();
    if (version > 2) throw osException("Stream version was too new.", kErrStreamRead);
    unsigned int const type = U32();
    Payload(v, type, version, depth);
    // Stored after the payload because the word follows it in the stream, and because
    // kVarFrozenValue is among the kept bits and would freeze a value still being filled.
    v.flags.store(U32() & kStoredFlags);
}

void Reader::Payload(Variant& v, unsigned int type, std::uint32_t version, int depth) {
    switch (type) {
        case kNullType:
            v.Init();
            break;
        case kBoolType: {
            unsigned char b = 0;
            fStream.ReadBlock(&b, 1);
            v.SetBool(b == 1);
            break;
        }
        case kIntegerType: {
            unsigned char s[8];
            fStream.ReadBlock(s, 8);
            // Four 16-bit big-endian words, least significant word first.
            std::uint64_t n = 0;
            // Starts at the last word, the most significant. The bytes 0, 5, 0, 1 and four zeros
            // hold the words 5, 1, 0, 0 and give 1 * 65536 + 5 = 65541.
            for (int word = 3; word >= 0; --word)
                n = (n << 16) | (std::uint64_t{s[2 * word]} << 8) | s[2 * word + 1];
            v.SetInt64(static_cast<long long>(n));
            break;
        }
        case kDecimalType: {
            double d = 0;
            fStream >> d;
            v.SetDouble(d, 0);
            break;
        }
        case kStringType: {
            // The stored length counts UTF-8 bytes; the length passed to SetString below counts
            // UTF-16 units, which can be fewer.
            std::uint32_t const n = Count(1);
            std::string bytes(n, '\0');
            if (n) fStream.ReadBlock(bytes.data(), static_cast<int>(n));
            icu::UnicodeString const text = icu::UnicodeString::fromUTF8(bytes);
            v.SetString(text.getBuffer(), text.length());
            break;
        }
        case kArrayType: {
            v.SetType(kArrayType, fState);
            std::uint32_t const n = Count(kMinRecordBytes);
            for (std::uint32_t i = 0; i < n; ++i) {
                // Read even if there is no list to take it, so that the stream position stays
                // right.
                Variant* item = NewRecord(depth + 1);
                if (var_list_t_* list = v.GetArray()) list->push_back(fState, var_ref_t_(item));
                item->Release(fState);
            }
            break;
        }
        case kMapType: {
            v.SetType(kMapType, fState);
            std::uint32_t const n = Count(2 * kMinRecordBytes);
            for (std::uint32_t i = 0; i < n; ++i) {
                var_ref_t_ key;
                // The holder adds its own count before the one from NewRecord is dropped. If
                // reading the item then throws, the key is still released.
                key.Set(NewRecord(depth + 1), fState);
                key->Release(fState);
                icu::UnicodeString name;
                if (icu::UnicodeString const* rendered = key->GetStringT(nullptr)) name = *rendered;
                Variant* item = NewRecord(depth + 1);
                // Entries go by the key's text, so of two keys with the same text the later item
                // replaces the earlier.
                if (var_hash_map_t_* map = v.GetMap()) (*map)[name].Set(item, fState);
                item->Release(fState);
            }
            break;
        }
        case kPairType: {
            var_ref_t_ first, second;
            first.Set(NewRecord(depth + 1), fState);
            first->Release(fState);
            second.Set(NewRecord(depth + 1), fState);
            second->Release(fState);
            v.SetPair(fState, first, second);
            break;
        }
        case kCodeType:
            // Only the type comes back; a code record has no body to read.
            v.SetType(kCodeType, fState);
            break;
        case kCustomType:
            v.SetType(kCustomType, fState);
            if (version == 1)
                CustomFirstForm(v, depth);
            else
                CustomSecondForm(v, depth);
            break;
        default:
            throw osException("Attempt to stream a non-streamable type.", -1);
    }
}

void Reader::CustomSecondForm(Variant& v, int depth) {
    static icu::UnicodeString const kTypeNameKey(u"__typename__");
    SetTable(v.dataMembers, NewMap());
    SetTable(v.tagMembers, NewMap());
    icu::UnicodeString typeName;
    std::uint32_t const n = Count(2 * kMinRecordBytes);
    for (std::uint32_t i = 0; i < n; ++i) {
        var_ref_t_ key;
        key.Set(NewRecord(depth + 1), fState);
        key->Release(fState);
        var_ref_t_ item;
        item.Set(NewRecord(depth + 1), fState);
        item->Release(fState);
        icu::UnicodeString const name = KeyText(key.Get());
        // The type name is stored among the members under this key, in any case. It names the type
        // and does not become a data member.
        if (name.caseCompare(kTypeNameKey, U_FOLD_CASE_DEFAULT) == 0) {
            UChar const* text = item->GetString(nullptr);
            typeName = text ? icu::UnicodeString(text) : icu::UnicodeString();
            v.SetTypeName(typeName.getTerminatedBuffer());
        } else {
            v.AddDataMember(name, item.Get());
        }
    }
    std::uint32_t const m = Count(kMinRecordBytes);
    // Runs after the whole member loop because the type name may stand at any position in it.
    if (m != 0) RunTypeConstructor(typeName);
    for (std::uint32_t i = 0; i < m; ++i) {
        var_ref_t_ key;
        key.Set(NewRecord(depth + 1), fState);
        key->Release(fState);
        // Only the names of tags are stored; each gets an empty code value in the table.
        var_ref_t_ tag(NewVariant(fState));
        tag->SetType(kCodeType, fState);
        if (var_hash_map_t_* table = v.tagMembers ? v.tagMembers->GetMap() : nullptr)
            (*table)[KeyText(key.Get())].Set(tag.Get(), fState);
    }
    SetParent(v, NewRecord(depth + 1));
}

void Reader::CustomFirstForm(Variant& v, int depth) {
    // Each level holds a count word, its member table record and one more record.
    std::uint32_t const levels = Count(3 * kMinRecordBytes);
    for (std::uint32_t level = 0; level < levels; ++level) {
        // Each level starts with fresh tables and releases those of the level before, so the value
        // ends up with the tables of the last level.
        SetTable(v.dataMembers, NewMap());
        SetTable(v.tagMembers, NewMap());
        std::uint32_t const m = Count(2 * kMinRecordBytes);
        for (std::uint32_t i = 0; i < m; ++i) {
            var_ref_t_ key;
            key.Set(NewRecord(depth + 1), fState);
            key->Release(fState);
            var_ref_t_ item;
            item.Set(NewRecord(depth + 1), fState);
            item->Release(fState);
            v.AddDataMember(KeyText(key.Get()), item.Get());
        }
        // Reads into the existing table value itself; Record clears it first, so the stored record
        // decides what it becomes.
        Record(*v.tagMembers, depth + 1);
        var_ref_t_ dropped;
        // The value is not used, but its record must be consumed to reach the next level.
        dropped.Set(NewRecord(depth + 1), fState);
        dropped->Release(fState);
        dropped.Remove(fState);
    }
    // This form stores no parent to load, so the value gets an empty one.
    Variant* parent = NewVariant(fState);
    parent->Retain();
    SetParent(v, parent);
}

void Reader::RunTypeConstructor(icu::UnicodeString const& typeName) {
    RunStoredTypeConstructor(typeName);
}

}  // namespace

osIStream& OldStreamIn(osIStream& stream, Variant& value) {
    Reader(stream).Record(value, 0);
    return stream;
}

int ReadValueOldStream(OPExecState* state, char const* bytes, int length, Variant** result) {
    if (!result) return kErrNilPointer;
    *result = nullptr;
    // Null bytes are refused even with length 0. A non-null pointer with length 0 passes and fails
    // at the first read instead.
    if (!bytes || length < 0) return kErrInvalidParam;
    if (!state) state = GetInnermostExecState();
    osDataStream stream(static_cast<unsigned int>(length));
    if (length > 0) std::memcpy(stream.GetDataPtr(), bytes, static_cast<std::size_t>(length));
    Variant* value = NewVariant(state);
    value->Retain();
    try {
        OldStreamIn(stream, *value);
    } catch (osException const& e) {
        // Drops the only count made here, and with it whatever had been read so far.
        value->Release(state);
        ReportStateError(state, e.Code(), icu::UnicodeString(e.Message()));
        return e.Code();
    }
    *result = value;
    return 0;
}

}  // namespace orvik

#include "value/TextDecoder.h"

#include <unicode/ucnv.h>

#include <cstring>

namespace orvik {

namespace {

// The converters of one thread, by character-set name; a name ICU does not know is remembered too.
// Fixed storage: decoding allocates nothing outside ICU, so it never throws.
class ThreadConverters {
public:
    ~ThreadConverters() {
        for (Entry& e : fEntries)
            if (e.converter) ucnv_close(e.converter);
    }

    // Null when the set is unknown. A name too long to keep gets a converter for this text only, which
    // the caller closes (`*owned` set).
    UConverter* Get(char const* name, UConverterType* type, bool* owned) {
        *owned = false;
        std::size_t const length = std::strlen(name);
        for (Entry& e : fEntries) {
            if (e.used && std::strcmp(e.name, name) == 0) {
                *type = e.type;
                return e.converter;
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(name, &status);
        if (U_FAILURE(status)) converter = nullptr;
        *type = converter ? ucnv_getType(converter) : UCNV_UNSUPPORTED_CONVERTER;
        if (length >= sizeof fEntries[0].name) {
            *owned = converter != nullptr;
            return converter;
        }
        // Sets used by one thread are few; one that names very many replaces them in turn.
        Entry& e = fEntries[fNext];
        fNext = (fNext + 1) % kEntries;
        if (e.converter) ucnv_close(e.converter);
        std::memcpy(e.name, name, length + 1);
        e.converter = converter;
        e.type = *type;
        e.used = true;
        return converter;
    }

private:
    struct Entry {
        char name[64];
        UConverter* converter = nullptr;
        UConverterType type = UCNV_UNSUPPORTED_CONVERTER;
        bool used = false;
    };
    static constexpr std::size_t kEntries = 8;
    Entry fEntries[kEntries];
    std::size_t fNext = 0;
};

thread_local ThreadConverters tConverters;

bool AllAscii(char const* bytes, int length) {
    for (int i = 0; i < length; ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
    return true;
}

// Bytes that the set maps to the code points of the same numbers.
void Widen(icu::UnicodeString& out, char const* bytes, int length) {
    char16_t* units = out.getBuffer(length);
    if (!units) {
        out.setToBogus();
        return;
    }
    for (int i = 0; i < length; ++i) units[i] = static_cast<unsigned char>(bytes[i]);
    out.releaseBuffer(length);
}

}  // namespace

void DecodeText(icu::UnicodeString& out, char const* bytes, int length, char const* charset) {
    out.remove();
    if (!bytes || length == 0 || length < -1) return;
    if (length == -1) length = static_cast<int>(std::strlen(bytes));
    if (!charset || !*charset) {
        // The process default and ICU's invariant set keep ICU's own handling (and its cache).
        out = icu::UnicodeString(bytes, length, charset);
        return;
    }
    UConverterType type;
    bool owned;
    UConverter* converter = tConverters.Get(charset, &type, &owned);
    if (!converter) {
        out.setToBogus();
        return;
    }
    if (type == UCNV_LATIN_1 || ((type == UCNV_UTF8 || type == UCNV_US_ASCII) && AllAscii(bytes, length))) {
        Widen(out, bytes, length);
    } else {
        UErrorCode status = U_ZERO_ERROR;
        out = icu::UnicodeString(bytes, length, converter, status);
        if (U_FAILURE(status)) out.setToBogus();
    }
    if (owned) ucnv_close(converter);
}

}  // namespace orvik

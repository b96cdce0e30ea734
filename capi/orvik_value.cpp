/*
 * Builds and frees the name and data records that pass between server and module, enters their
 * blocks on an execution state, and normalises paths. Blocks come from new[] with a zero unit
 * after the text that the sizes leave out. Name and data may share one block, so allocating,
 * freeing and handing out all compare the two pointers. A record is either freed by its owner or
 * handed to a state, not both, because the state frees what was entered on it.
 */
#include "capi/orvik_value.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <cstring>
#include <vector>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"

namespace orvik {

namespace {

template <typename Unit>
Unit* CopyUnits(Unit const* source, std::uint32_t count) {
    // The sum is done in std::size_t: with a 64-bit size, a count of 4294967295 does not wrap to
    // an allocation of 0 units.
    Unit* copy = new Unit[std::size_t(count) + 1];
    if (count) std::memcpy(copy, source, std::size_t(count) * sizeof(Unit));
    copy[count] = 0;
    return copy;
}

template <typename Record, typename Unit>
int Alloc(Record* value, Unit const* name, std::uint32_t nameSize, Unit const* data, std::uint32_t dataSize,
          unsigned type) {
    if (!value) return kErrInvalidParam;
    // Overwrites the record without freeing blocks it already names. The pointers are cleared
    // before anything is allocated, so if new throws, Free finds no stale pointer.
    value->type = type;
    value->name = nullptr;
    value->data = nullptr;
    value->nameSize = 0;
    value->dataSize = 0;
    if (name) {
        value->nameSize = nameSize;
        value->name = CopyUnits(name, nameSize);
    }
    if (!data) return 0;
    // The same source pointer for both fields makes one shared copy, and the name's size then
    // counts for both; `dataSize` is ignored.
    if (data == name) {
        value->data = value->name;
        value->dataSize = value->nameSize;
        return 0;
    }
    value->dataSize = dataSize;
    value->data = CopyUnits(data, dataSize);
    return 0;
}

template <typename Record>
int Free(Record* value) {
    if (!value) return kErrInvalidParam;
    // A shared block is deleted once, through `data`. Clearing the fields afterwards makes a
    // second call do nothing.
    if (value->name && value->name != value->data) delete[] value->name;
    if (value->data) delete[] value->data;
    value->name = nullptr;
    value->data = nullptr;
    value->nameSize = 0;
    value->dataSize = 0;
    return 0;
}

// The text converted into `charset` (a new array with a NUL after it), or null.
char* Convert(unsigned short const* text, std::uint32_t units, char const* charset, std::uint32_t& size) {
    size = 0;
    if (!text || !charset) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(charset, &status);
    if (U_FAILURE(status) || !converter) return nullptr;
    UChar const* source = reinterpret_cast<UChar const*>(text);
    status = U_ZERO_ERROR;
    // A measuring call with no buffer. ICU reports an overflow in `status` here even when all is
    // well, so only the length is tested. Empty text measures 0 and gives null.
    int32_t const length = ucnv_fromUChars(converter, nullptr, 0, source, int32_t(units), &status);
    if (length <= 0) {
        ucnv_close(converter);
        return nullptr;
    }
    char* out = new char[std::size_t(length) + 1];
    // ICU functions return at once when the status already holds a failure, so the overflow from
    // measuring must be cleared.
    status = U_ZERO_ERROR;
    ucnv_fromUChars(converter, out, length + 1, source, int32_t(units), &status);
    ucnv_close(converter);
    if (U_FAILURE(status)) {
        delete[] out;
        return nullptr;
    }
    out[length] = 0;
    size = std::uint32_t(length);
    return out;
}

}  // namespace

extern "C" {

int orvik_allocValue(orvik_value_t* value, char const* name, std::uint32_t nameSize, char const* data,
                     std::uint32_t dataSize, unsigned type) {
    return Alloc(value, name, nameSize, data, dataSize, type);
}

int orvik_allocValueW(orvik_value_w_t* value, unsigned short const* name, std::uint32_t nameSize,
                      unsigned short const* data, std::uint32_t dataSize, unsigned type) {
    return Alloc(value, name, nameSize, data, dataSize, type);
}

int orvik_allocValueConv(orvik_value_t* value, unsigned short const* name, std::uint32_t nameSize,
                         char const* nameCharset, unsigned short const* data, std::uint32_t dataSize,
                         char const* dataCharset, unsigned type) {
    if (!value) return kErrInvalidParam;
    value->type = type;
    // A failed conversion leaves that field null with size 0 and the call still answers 0. Name
    // and data are converted separately, so they do not share a block.
    value->name = Convert(name, nameSize, nameCharset, value->nameSize);
    value->data = Convert(data, dataSize, dataCharset, value->dataSize);
    return 0;
}

int orvik_freeValue(orvik_value_t* value) {
    return Free(value);
}

int orvik_freeValueW(orvik_value_w_t* value) {
    return Free(value);
}

}  // extern "C"

namespace {

// The record's blocks onto the state's list, a block shared by name and data once.
template <typename Unit, typename Record>
int HandOut(std::vector<Unit*>*& blocks, Record const& record) {
    if (!blocks) {
        // A tag hands out a few records per call.
        blocks = new std::vector<Unit*>();
        blocks->reserve(8);
    }
    // Entering a shared block twice would have it deleted twice when the state ends.
    if (record.name && record.name != record.data) blocks->push_back(record.name);
    if (record.data) blocks->push_back(record.data);
    return 0;
}

}  // namespace

int orvik_handOutValue(void* token, orvik_value_t const* record) {
    auto* state = static_cast<OPExecState*>(token);
    if (!state || !record) return kErrInvalidParam;
    return HandOut(state->handedOut, *record);
}

int orvik_handOutValueW(void* token, orvik_value_w_t const* record) {
    auto* state = static_cast<OPExecState*>(token);
    if (!state || !record) return kErrInvalidParam;
    return HandOut(state->handedOutW, *record);
}

char* orvik_realPath(char const* path, char* out) {
    // Set first, so that each early return below answers the empty string.
    out[0] = 0;
    if (!path) return out;
    bool const absolute = path[0] == '/';
    // Components as (start, length) in `path`; "." and ".." count only as whole components.
    std::size_t starts[kRealPathMaxSeparators];
    std::size_t lengths[kRealPathMaxSeparators];
    std::size_t count = 0;
    bool folder = false;  // the path names a folder: it ends in "/", "." or ".."
    for (std::size_t i = 0; path[i];) {
        if (path[i] == '/') {
            folder = true;
            ++i;
            continue;
        }
        std::size_t const start = i;
        while (path[i] && path[i] != '/') ++i;
        std::size_t const length = i - start;
        // Slashes between components set the flag too; the next named component clears it, so only
        // the path's ending counts.
        folder = false;
        if (length == 1 && path[start] == '.') {
            folder = true;
            continue;
        }
        if (length == 2 && path[start] == '.' && path[start + 1] == '.') {
            // A relative path keeps its first component: nothing above it is known.
            if (count == 0 || (!absolute && count == 1)) return out;
            --count;
            folder = true;
            continue;
        }
        // Limits the components held at one time; those dropped by ".." free their place.
        if (count == kRealPathMaxSeparators) return out;
        starts[count] = start;
        lengths[count] = length;
        ++count;
    }
    std::size_t pos = 0;
    if (absolute) out[pos++] = '/';
    for (std::size_t c = 0; c < count; ++c) {
        if (c) out[pos++] = '/';
        std::memcpy(out + pos, path + starts[c], lengths[c]);
        pos += lengths[c];
    }
    // "/a/.." gives "/" without a second slash, "a/b/.." gives "a/", and "." alone stays empty
    // because nothing was written.
    if (folder && pos > 0 && out[pos - 1] != '/') out[pos++] = '/';
    out[pos] = 0;
    return out;
}

}  // namespace orvik

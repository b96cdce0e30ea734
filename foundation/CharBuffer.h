// The system's one class for 8-bit text and raw bytes.
//
// A CharBuffer owns one heap block (allocated and freed as a char array) that always holds a NUL
// after the text. The text may contain NULs when built from counted bytes: the length ends it.
// A buffer without a block (released, stolen from, or a failed conversion) has length and capacity 0.
// A buffer belongs to one thread at a time; nothing here locks. Allocation failure throws
// std::bad_alloc and leaves the buffer as it was.
//
// Case-insensitive operations fold 'A'-'Z' and the ISO-8859-1 capitals 0xC0-0xD6, 0xD8-0xDE.
// The connector modules call these members by name: keep their names and argument types.
#pragma once

#include <strings.h>
#include <unicode/umachine.h>

#include <cstdint>
#include <cstring>

#include "foundation/osAllocator.h"
#include "foundation/osHashString.h"
#include "foundation/osHashTable.h"
#include "foundation/osVector.h"

namespace orvik {

// Holds 0. The element accessor of a buffer without a block hands out a reference to it.
extern char CHAR_EMPTY;

// A char array of count bytes for a buffer block; throws std::bad_alloc.
char* AllocChars(unsigned int count);

// Narrows the ASCII units the text starts with into out, which has room for all `length` units,
// and answers how many they are: all of them is the usual answer.
int NarrowAsciiPrefix(UChar const* text, int length, char* out);

class CharBuffer {
public:
    CharBuffer();  // capacity 25
    explicit CharBuffer(int capacity);
    // length -1: up to the first NUL. A null or empty text gives capacity 255, otherwise exactly length.
    CharBuffer(char const* text, int length);
    // Converts UTF-16 to the named character set with ICU (null: the default converter), an ASCII
    // start of UTF-8 text directly. A name that does not open falls back to "UTF-8". The capacity is
    // exactly the converted length; of a single-byte set the text's length, which differs only for
    // surrogate pairs. Unrepresentable characters and unpaired surrogates become substitution bytes.
    CharBuffer(unsigned short const* text, int length, char const* charset);
    CharBuffer(UChar const* text, int length, char const* charset);
    // Capacity exactly the source's length (255 for an empty source); the step is always 255.
    CharBuffer(CharBuffer const& other);
    ~CharBuffer();

    CharBuffer& operator=(char const* text);
    CharBuffer& operator=(CharBuffer const& other);  // also takes over the source's step
    CharBuffer& operator=(osVector<char, osAllocator<char>, 500> const& bytes);
    CharBuffer& operator=(int value);
    CharBuffer& operator=(unsigned int value);
    CharBuffer& operator=(short value);
    CharBuffer& operator=(unsigned short value);
    CharBuffer& operator=(long long value);
    CharBuffer& operator=(unsigned long long value);
    CharBuffer& operator=(double value);  // "%f"

    // Inline access. The block may be filled directly up to the capacity; SetLength then ends the text.
    char* Data() { return fData; }
    char const* Data() const { return fData; }
    int Length() const { return fLength; }
    int Capacity() const { return fCapacity; }
    int Step() const { return fStep; }
    // The growth step; below 1 the buffer never grows and appending cuts what does not fit.
    void SetStep(int step) { fStep = step; }
    // Sets the length (clamped to 0..capacity) and writes the NUL after it.
    void SetLength(int length);
    // data[i] for 0 <= i <= capacity; otherwise (and without a block) CHAR_EMPTY, which reads 0.
    char& operator[](int i) {
        if (fData && i >= 0 && i <= fCapacity) return fData[i];
        return EmptyChar();
    }
    char const& operator[](int i) const {
        if (fData && i >= 0 && i <= fCapacity) return fData[i];
        return EmptyChar();
    }

    // Appending; every form keeps the NUL after the text.
    void Append(char const* text);
    void Append(char const* bytes, unsigned int count);
    // Characters from..to inclusive of other; to 0 (or past its end) means its last character.
    void Append(CharBuffer const& other, int from, int to);
    // UTF-16 text converted as the converting constructor converts it (length -1: up to its NUL).
    // Into UTF-8 the ASCII start is written straight into the block, which grows by the rule.
    void AppendUnicode(UChar const* text, int length, char const* charset);
    CharBuffer& operator+=(char c);
    void AppendNum(int value);
    // Writes characters from..to of other at index at and ends the text after them.
    void Insert(int at, CharBuffer const& other, int from, int to);
    // Inserts characters [from, to) of other (to 0: its length) before index at; returns the new length.
    int Merge(int at, CharBuffer const& other, int from, int to);

    // Removes count characters at at; -1 (or a count past the end) removes to the end.
    void Remove(int at, int count);
    void Reset();
    // Overwrites the first case-insensitive occurrence of pattern with the start of with, padded with
    // spaces; the length stays.
    void Replace(char const* pattern, CharBuffer const* with);

    // The byte at i; a negative index gives the first byte, one past the end the last; "" gives 0.
    char GetChar(int i) const;
    int GetInt32() const;  // strtol, limited to the 32-bit range
    long long GetInt64() const;
    double GetDouble() const;
    bool Blank() const;
    // Writes a length byte (at most 255) and that many bytes of the text into out, which holds 256
    // bytes; returns the count.
    int GetPStr(unsigned char* out) const;
    bool EndsWith(char const* suffix) const;
    std::uint32_t Hash() const;
    // Reads one word from *pos and appends it to out (see the implementation for the rules).
    void ExtractWord(int* pos, CharBuffer* out, char delimiter) const;

    // Case-insensitive searches; an index or -1. positions < 1 tries every start position.
    int Search(char const* pattern, int start, int positions) const;
    int Search(char c, int start, int positions) const;
    // The last index <= from holding c; from -1 (or past the end) starts at the end.
    int RevSearch(char c, int from) const;

    void LowerCase();
    void UpperCase();
    void RemoveWhiteSpace();    // drops bytes below 0x21
    void CollapseWhiteSpace();  // each run of bytes below 0x21 becomes one space

    CharBuffer& EncodeURL();
    void EncodeShittyURL();
    void DecodeURL();
    void EncodeHTML(bool breaks, bool specials);
    void ValidateHTTPHeader();
    void EncodeUTF();  // ISO-8859-1 to UTF-8
    void DecodeUTF();  // UTF-8 to ISO-8859-1

    // Frees this block and takes over other's block, length, capacity and step; other has no block after.
    void StealBuffer(CharBuffer& other);
    // Hands the block to the caller (free it with delete[]); the buffer is left without one.
    char* ReleaseBuffer();
    // Takes ownership of a char array holding at least length + 1 bytes (length -1: up to its NUL);
    // the NUL is written at length.
    void ClaimBuffer(char* block, int length);

    void GrowBufferSize(int shortfall);  // by the growth rule
    void IncreaseBufferSize(int extra);  // exactly extra more
    void Copy(char const* text);

private:
    static char& EmptyChar() {
        // Written only when someone stored through it, so plain reads never race.
        if (CHAR_EMPTY != 0) CHAR_EMPTY = 0;
        return CHAR_EMPTY;
    }
    void Init(char const* text, int length);
    void InitUnicode(UChar const* text, int length, char const* charset);
    void Reallocate(long long capacity);
    // Grows so that count more bytes fit after at; answers how many fit (fewer only for a fixed buffer).
    int MakeRoom(int at, long long count);
    // Replaces the text with `length` bytes (not from this block), growing by the rule when needed.
    void SetText(char const* text, std::size_t length);
    void FormatNumber(char const* format, ...);

    char* fData = nullptr;
    int fCapacity = 0;
    int fLength = 0;
    int fStep = 255;
};

// Hash and case-insensitive equality of text keys.
template <>
struct osHash<CharBuffer> {
    std::uint32_t operator()(CharBuffer const& key) const { return key.Hash(); }
};
template <>
struct osCompareEqual<CharBuffer, CharBuffer> {
    bool operator()(CharBuffer const& a, CharBuffer const& b) const {
        return strcasecmp(a.Data() ? a.Data() : "", b.Data() ? b.Data() : "") == 0;
    }
};
// The same pair for standard hash maps: hash with one argument, equality with two.
struct charbuffer_hash_compare {
    std::size_t operator()(CharBuffer const& key) const { return key.Hash(); }
    bool operator()(CharBuffer const& a, CharBuffer const& b) const {
        return osCompareEqual<CharBuffer, CharBuffer>()(a, b);
    }
};

}  // namespace orvik

// A compiled document shared by count: the page cache, running code and the code values defined in
// it each hold a reference (the count starts at 1 for the creator).
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <ctime>

#include "foundation/RefCounted.h"

namespace orvik {

class CharBuffer;
class Variant;

// The record's fields other than its last use are written before it is shared (inserted into the
// document cache or handed to running code) and only read afterwards, so readers need no lock. The
// last use of a record stored in the cache is changed only under the cache's lock.
class OPDocumentRec : public RefCounted {
public:
    // Flag bit: the cache never lets the record expire.
    static constexpr std::uint32_t kNeverExpires = 0x1;

    // Name and MIME strings empty, no data or source, file time 0, flags clear, last use now.
    OPDocumentRec();
    // The copy starts with its own count of 1 and flags 0; its data is a new reference value to the
    // other's data target (none when the other has none) and its source a copy of the other's.
    OPDocumentRec(OPDocumentRec const& other);
    // Like the copy, but the flags are copied too; without source in `other` the own source stays.
    // The own data value is replaced (and freed). The reference count is never copied.
    OPDocumentRec& operator=(OPDocumentRec const& other);
    // Frees the data value (whatever its count) and the source.
    ~OPDocumentRec() override;

    icu::UnicodeString const& GetName() const { return fName; }
    // The name's units with a NUL after them, valid while the record lives: every write of the name
    // terminates it, so that a run naming its page needs no copy of its own.
    UChar const* GetTerminatedName() const { return fName.getBuffer(); }
    icu::UnicodeString const& GetMimeType() const { return fMimeType; }
    icu::UnicodeString const& GetMimeSubType() const { return fMimeSubType; }
    // The data value after following reference values to their final target; null when none.
    Variant* GetData();
    Variant const* GetData() const;
    CharBuffer* GetSource() const { return fSource; }

    // The text is UTF-8; null sets an empty name.
    void SetName(char const* name);
    void SetName(icu::UnicodeString const& name);
    // Both take ownership of the value. They are meant to be set once on a fresh record; a value
    // set before is freed rather than leaked (setting the value already held does nothing).
    void SetSource(CharBuffer* source);
    void SetData(Variant* data);
    // "type/subtype": the type is the text before the first slash, the subtype the text after it.
    // Text without a slash sets the type only. Null sets nothing.
    void SetMimeType(char const* text);
    void SetMimeType(char const* type, char const* subtype);

    // The file's modification time when it was compiled, seconds since the epoch; 0 means the
    // modification time is never compared.
    std::int32_t GetFileTime() const { return fFileTime; }
    void SetFileTime(std::int32_t fileTime) { fFileTime = fileTime; }
    // The file's size in bytes and the sub-second part of its modification time when it was
    // compiled: with the file time they tell a changed file, also one rewritten within a second.
    std::int64_t GetFileSize() const { return fFileSize; }
    void SetFileSize(std::int64_t size) { fFileSize = size; }
    std::int32_t GetFileTimeNanos() const { return fFileTimeNanos; }
    void SetFileTimeNanos(std::int32_t nanos) { fFileTimeNanos = nanos; }
    std::uint32_t GetFlags() const { return fFlags; }
    void SetFlags(std::uint32_t flags) { fFlags = flags; }

    // The last successful lookup, as local time or as the clock's seconds. Touch sets it to now.
    std::tm GetLastUse() const;
    void SetLastUse(std::tm const& when);
    std::time_t GetLastUseTime() const { return fLastUse; }
    void SetLastUseTime(std::time_t when) { fLastUse = when; }
    void Touch();

private:
    icu::UnicodeString fName;
    icu::UnicodeString fMimeType;
    icu::UnicodeString fMimeSubType;
    Variant* fData = nullptr;       // owned
    CharBuffer* fSource = nullptr;  // owned, NUL-terminated
    std::time_t fLastUse = 0;
    std::int32_t fFileTime = 0;
    std::int64_t fFileSize = 0;
    std::int32_t fFileTimeNanos = 0;
    std::uint32_t fFlags = 0;
};

}  // namespace orvik

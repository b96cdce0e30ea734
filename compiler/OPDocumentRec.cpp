/*
 * Fills, copies and frees the record of one compiled document. The record owns two heap parts, the
 * data value and the source text, and construction, assignment, setters and destructor hand these
 * over so that each is freed once. Copying and assignment make the new parts before giving
 * anything up. Both read the data through GetData, so a copy refers to the final target and not to
 * the other record's own value. Writers of the name end by terminating its buffer, because the
 * getter hands out bare units.
 */
#include "compiler/OPDocumentRec.h"

#include <cstring>

#include "foundation/CharBuffer.h"
#include "value/Variant.h"

namespace orvik {

namespace {

Variant* NewRefTo(Variant* target) {
    return target ? Variant::_NewRef(target) : nullptr;
}

}  // namespace

OPDocumentRec::OPDocumentRec() {
    fName.getTerminatedBuffer();  // an empty name is written too: GetTerminatedName reads its NUL
    Touch();
}

OPDocumentRec::OPDocumentRec(OPDocumentRec const& other)
    : RefCounted(),
      fName(other.fName),
      fMimeType(other.fMimeType),
      fMimeSubType(other.fMimeSubType),
      fFileTime(other.fFileTime),
      fFileSize(other.fFileSize),
      fFileTimeNanos(other.fFileTimeNanos) {
    fName.getTerminatedBuffer();
    fSource = other.fSource ? new CharBuffer(*other.fSource) : nullptr;
    try {
        fData = NewRefTo(const_cast<OPDocumentRec&>(other).GetData());
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the source copied above
        // has to be freed by hand.
        delete fSource;
        throw;
    }
    Touch();
}

OPDocumentRec& OPDocumentRec::operator=(OPDocumentRec const& other) {
    if (this == &other) {
        Touch();
        return *this;
    }
    // Make both new parts first so a failed allocation leaves this record as it was.
    CharBuffer* source = other.fSource ? new CharBuffer(*other.fSource) : nullptr;
    Variant* data = nullptr;
    try {
        data = NewRefTo(const_cast<OPDocumentRec&>(other).GetData());
    } catch (...) {
        delete source;
        throw;
    }
    fName = other.fName;
    fName.getTerminatedBuffer();
    fMimeType = other.fMimeType;
    fMimeSubType = other.fMimeSubType;
    fFileTime = other.fFileTime;
    fFileSize = other.fFileSize;
    fFileTimeNanos = other.fFileTimeNanos;
    fFlags = other.fFlags;
    if (source) {
        delete fSource;
        fSource = source;
    }
    Variant::_Delete(fData);
    fData = data;
    Touch();
    return *this;
}

OPDocumentRec::~OPDocumentRec() {
    Variant::_Delete(fData);
    delete fSource;
}

Variant* OPDocumentRec::GetData() {
    return fData ? fData->GetReferenceDeep() : nullptr;
}

Variant const* OPDocumentRec::GetData() const {
    return fData ? fData->GetReferenceDeep() : nullptr;
}

void OPDocumentRec::SetName(char const* name) {
    fName = icu::UnicodeString::fromUTF8(name ? name : "");
    fName.getTerminatedBuffer();
}

void OPDocumentRec::SetName(icu::UnicodeString const& name) {
    fName = name;
    fName.getTerminatedBuffer();
}

void OPDocumentRec::SetSource(CharBuffer* source) {
    // Without this test, setting the source already held would free it and then keep the dead
    // pointer.
    if (source == fSource) return;
    delete fSource;
    fSource = source;
}

void OPDocumentRec::SetData(Variant* data) {
    if (data == fData) return;
    Variant::_Delete(fData);
    fData = data;
}

void OPDocumentRec::SetMimeType(char const* text) {
    if (!text) return;
    char const* slash = std::strchr(text, '/');
    if (!slash) {
        fMimeType = icu::UnicodeString::fromUTF8(text);
        return;
    }
    // For "text/html" the slash is at offset 4, giving "text" and "html"; "a/b/c" gives "a" and
    // "b/c".
    fMimeType = icu::UnicodeString::fromUTF8(icu::StringPiece(text, static_cast<std::int32_t>(slash - text)));
    fMimeSubType = icu::UnicodeString::fromUTF8(slash + 1);
}

void OPDocumentRec::SetMimeType(char const* type, char const* subtype) {
    fMimeType = icu::UnicodeString::fromUTF8(type ? type : "");
    fMimeSubType = icu::UnicodeString::fromUTF8(subtype ? subtype : "");
}

std::tm OPDocumentRec::GetLastUse() const {
    std::tm local{};
    localtime_r(&fLastUse, &local);
    return local;
}

void OPDocumentRec::SetLastUse(std::tm const& when) {
    std::tm copy = when;  // mktime normalises its argument
    // The fields are read as local time, the reverse of GetLastUse; mktime returns -1 for a time
    // it cannot represent.
    fLastUse = std::mktime(&copy);
}

void OPDocumentRec::Touch() {
    fLastUse = std::time(nullptr);
}

}  // namespace orvik

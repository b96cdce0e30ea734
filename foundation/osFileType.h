// File types: the table of known extensions and Mac codes, and the type an osFile carries.
#pragma once

#include <cstdint>

namespace orvik {

// Indexes kFileTypeInfoArray.
enum FileTypeID : int {
    kFileTypeText = 0,
    kFileTypePage = 1,
    kFileTypeFileMaker3 = 2,
    kFileTypePreferences = 3,
    kFileTypeAlias = 4,
    kFileTypeDirectory = 5,
    kFileTypeOther = 6,
    kFileTypeKeep = 7,  // in attach calls: keep the object's current type
    kFileTypeNone = 8,  // in attach calls: add no extension; the table's end row
};

constexpr std::uint32_t osFourCharCode(char const (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

struct osFileTypeInfo {
    char const* extension;
    char const* platformExtension;  // empty in every row on this platform
    char const* alternativeExtension;
    std::uint32_t macType;
    std::uint32_t macCreator;
};

inline constexpr int kFileTypeCount = 9;
// The file-path policy looks page extensions up in the first and third columns.
extern osFileTypeInfo const kFileTypeInfoArray[kFileTypeCount];

class osFileType {
public:
    static constexpr int kMaxExtensionLength = 10;

    explicit osFileType(FileTypeID id = kFileTypeText);

    // Rows 0-7: id, Mac codes and the row's platform extension. Any other id is stored with no codes
    // and no extension.
    void SetType(FileTypeID id);
    // At most 10 characters, lowercased; null clears it.
    void SetFileExtension(char const* extension);
    // The first of rows 0-4 whose platform extension equals the extension, else "other".
    void UpdateType();

    FileTypeID GetTypeID() const { return fID; }
    char const* GetExtension() const { return fExtension; }
    std::uint32_t GetMacType() const { return fMacType; }
    std::uint32_t GetMacCreator() const { return fMacCreator; }

private:
    FileTypeID fID;
    std::uint32_t fMacType;
    std::uint32_t fMacCreator;
    char fExtension[12];  // NUL-padded
};

}  // namespace orvik

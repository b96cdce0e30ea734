/*
 * Turns a file type id into Mac codes and an extension through one table, and an extension back
 * into an id. SetType loads all three together; SetFileExtension changes the extension alone, and
 * the id follows only when UpdateType is called, which leaves the Mac codes as they were.
 */
#include "foundation/osFileType.h"

#include <cstring>

namespace orvik {

namespace {
// The server's own creator code; nothing on this platform reads it.
constexpr std::uint32_t kOwnCreator = osFourCharCode("OrvK");
}  // namespace

osFileTypeInfo const kFileTypeInfoArray[kFileTypeCount] = {
    {".txt", "", "", osFourCharCode("TEXT"), osFourCharCode("R*ch")},
    {".orv", "", ".orvik", osFourCharCode("ORVK"), kOwnCreator},
    {".fp3", "", ".fp3", osFourCharCode("FMP3"), osFourCharCode("FMP3")},
    {".prf", "", ".prf", osFourCharCode("prfs"), kOwnCreator},
    {".lnk", "", "", 0, 0},
    {"", "", "", 0, 0},
    {"", "", "", osFourCharCode("????"), osFourCharCode("????")},
    {"", "", "", 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

osFileType::osFileType(FileTypeID id) {
    SetType(id);
}

void osFileType::SetType(FileTypeID id) {
    fID = id;
    std::memset(fExtension, 0, sizeof fExtension);
    // The range stops short of the end row, whose null pointers must not reach strncpy.
    if (id >= kFileTypeText && id <= kFileTypeKeep) {
        osFileTypeInfo const& row = kFileTypeInfoArray[id];
        fMacType = row.macType;
        fMacCreator = row.macCreator;
        // At most 10 characters go into the zeroed 12-byte buffer, so the text stays terminated.
        std::strncpy(fExtension, row.platformExtension, kMaxExtensionLength);
    } else {
        fMacType = 0;
        fMacCreator = 0;
    }
}

void osFileType::SetFileExtension(char const* extension) {
    std::memset(fExtension, 0, sizeof fExtension);
    if (!extension) return;
    for (int i = 0; i < kMaxExtensionLength && extension[i]; ++i) {
        char c = extension[i];
        fExtension[i] = (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
    }
}

void osFileType::UpdateType() {
    // Every platform extension here is empty, so an empty extension matches row 0 and gives text,
    // while ".orv" matches no row and gives other.
    for (int row = kFileTypeText; row <= kFileTypeAlias; ++row) {
        if (std::strncmp(kFileTypeInfoArray[row].platformExtension, fExtension, kMaxExtensionLength) == 0) {
            fID = FileTypeID(row);
            return;
        }
    }
    fID = kFileTypeOther;
}

}  // namespace orvik

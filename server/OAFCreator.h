// Packing an application folder into one packaged application file (the compressed XML form read by
// OAFRunner): every page compiled, every image in Base64, the main file first.
//
// A creator is made on the stack for one CreateOAF call on a request thread; it changes nothing
// shared but the file it writes. The archive is written to a new file beside the result and renamed
// over it when complete, so a failure leaves no file and an older archive as it was.
#pragma once

#include <string>
#include <vector>

#include "foundation/CharBuffer.h"

namespace orvik {

class SessionInfo;
class osFile;

// For the span of a scope, the request's files come from another folder, which counts as local: the
// session's document root ('SDoc') and local-files answer ('SLoc') are set and put back at the end.
// Changes the given session's parameter set only (the thread root's, where the request's files are
// resolved), so other requests are not affected.
class StSetRoot {
public:
    StSetRoot(SessionInfo* session, char const* root);
    ~StSetRoot();
    StSetRoot(StSetRoot const&) = delete;
    StSetRoot& operator=(StSetRoot const&) = delete;

private:
    SessionInfo* fSession;
    bool fWasLocal = false;
    CharBuffer fOldRoot;
};

class OAFCreator {
public:
    OAFCreator() = default;
    OAFCreator(OAFCreator const&) = delete;
    OAFCreator& operator=(OAFCreator const&) = delete;

    // Packs the folder `root` (internal or platform form, ending with "/") with `mainFile` (a name
    // inside it) as unit 0 into `output` (".OrvikApp" appended unless it ends so, any case). 0, or:
    // kErrFileNotFound without root folder or main file; the platform's error when a file cannot be
    // read; the compiler's code for a page that does not compile; kErrWrite when writing falls
    // short; kErrOpen when the archive cannot be made. GetErrorText() tells why. Files whose own
    // name begins with "." and files reached through links that leave the folder are not packed.
    int CreateOAF(char const* root, char const* mainFile, char const* output);
    // Adds one unit: an image (.gif, .png, .jpg, .jpeg, any case) in Base64, anything else compiled
    // in the thread root's request with the folder as its root. 0 or an error code.
    int BuildUnit(osFile& file, char const* unitName);
    // Writes the archive of the units collected so far and empties the list. 0 or an error code.
    int WriteOAF(char const* path);
    // The index of the collected unit of that name (letter case ignored), or -1 after appending
    // "Could not find the unit "name". " to the error text.
    int GetUnitIndex(char const* unitName) const;

    std::string const& GetErrorText() const { return fErrorText; }
    std::size_t UnitCount() const { return fUnits.size(); }

private:
    struct Unit {
        std::string name;
        std::string type;
        std::string content;  // one element of the XML value form
    };

    std::string fRoot;  // the folder as given
    std::vector<Unit> fUnits;
    mutable std::string fErrorText;
};

}  // namespace orvik

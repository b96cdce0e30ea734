// A loaded packaged application: its units as documents (compiled code for pages and style sheets,
// bytes for images), the readers of its two file forms, and running one unit as a request's answer.
//
// File forms (both read here; the creator writes the first):
// - compressed XML: a 4-byte big-endian length and a zlib stream of
//   <?xml version="1.0"?>\r\n<orvikapp name="...">\r\n<unit name="..." type="...">VALUE</unit>\r\n...
//   </orvikapp>, where VALUE is one element of the XML value form (an image: <bytesType>, Base64);
// - the older binary form: version, name, string and blob tables, a unit directory and unit bodies
//   holding trees of parsed tags (big-endian 32-bit numbers, NUL-ended texts).
// Both readers are bounded: every read is checked against the data, every table index against its
// table, nesting against kMaxNodeDepth; every unit's byte code passes the verifier before the runner
// counts as loaded.
//
// Lifetime and threads: runners are counted. The dispatcher's cache holds one reference, every
// session running one of its units another (OAFPrivateVar), so a dumped runner lives until its last
// request ends. A runner loads once, under its own lock; after that its units are only read, by any
// thread. Each unit is counted too (page evaluation holds one while it runs it).
#pragma once

#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/OPDocumentRec.h"
#include "foundation/CharBuffer.h"
#include "foundation/RefCounted.h"
#include "foundation/osCriticalSection.h"
#include "runtime/PrivateVar.h"

namespace orvik {

class OPExecState;
class SessionInfo;
class Tag;

// The session's private variable (the runners it is running) and page variable (the application
// answering the request) share this name.
inline constexpr char kOAFName[] = "__ORVIK_APP_NAME__";
inline constexpr char kOAFExtension[] = ".OrvikApp";
// Parsed tags of the binary form nest at most this deep; deeper ones fail their unit.
inline constexpr int kMaxNodeDepth = 200;
// The most bytes a packaged application inflates to: the runner refuses a larger one before it
// inflates anything, and the creator writes none. A file the connector hands over (64 MiB) holds
// less than this unless it is mostly padding.
inline constexpr unsigned long kMaxOAFLength = 128UL << 20;

class OAFRunner : public RefCounted {
public:
    // A unit: name, MIME type and content. A page's content is its code value (the record's data);
    // an image's bytes are the record's source, its data a null value.
    class Unit : public OPDocumentRec {
    public:
        enum BuildState : int { kNotBuilt = 0, kBuilding = 1, kBuilt = 2 };
        std::uint32_t bodyOffset = 0;  // binary form
        int buildState = kNotBuilt;
    };

    OAFRunner();
    ~OAFRunner() override;  // releases every unit
    OAFRunner(OAFRunner const&) = delete;
    OAFRunner& operator=(OAFRunner const&) = delete;

    // Loads the application of `path` (null: the request's response file) once. 0 when loaded;
    // kErrNoPermission when user applications are off and it is not a built-in one (the session's
    // result message says so); kErrFileNotFound when the file cannot be read, is empty or is not a
    // valid application. Throws osException (kErrFileNotFound) from the XML reader for an invalid
    // archive, and what reading the file through the request throws.
    int InitOAF(SessionInfo* session, char const* path);
    bool IsLoaded() const { return fLoaded.load(std::memory_order_acquire); }

    // Units; only after a successful load. Names compare without letter case; null when none.
    Unit* GetUnit(int index) const;
    Unit* GetUnit(UChar const* name) const;
    Unit* GetUnit(char const* name) const;
    int UnitCount() const { return static_cast<int>(fUnits.size()); }
    // The served path of the unit of that name: application name, ".", its index, ".OrvikApp".
    // False and `out` unchanged when there is no such unit.
    bool ResolveOafPath(UChar const* name, CharBuffer& out) const;
    bool ResolveOafPath(char const* name, CharBuffer& out) const;

    // Runs one unit as the request's answer in `state` (its name, or else the response file, names
    // the unit): the "-ResponseOrvikApp" search field chooses it when `allowUnitParameter` is set.
    // Throws osException kErrBadName for a missing unit and kErrNoPermission when user
    // applications are off.
    void Run(OPExecState* state, bool asResponse, bool allowUnitParameter);

    // The application name from the path it was loaded by; whether it is one of the built-in
    // applications of the start-up folder; the reason of the last failure.
    std::string const& GetName() const { return fName; }
    std::string const& GetStoredName() const { return fStoredName; }
    bool IsBuiltIn() const { return fBuiltIn; }
    std::string const& GetErrorText() const { return fErrorText; }

    // Loads from the file's bytes (decompressed in place, or examined as they are when they do not
    // decompress); the caller makes sure no other load of this runner runs. Answers and throws like
    // InitOAF.
    int InitFromFile(SessionInfo* session, CharBuffer& bytes);
    // The readers, on the decompressed file. The XML reader throws osException (kErrFileNotFound,
    // "The file was not a valid OrvikApp..."); the binary reader reports on the session's page
    // output and leaves the runner unloaded when its header or directory is damaged.
    void InitOAFXML(SessionInfo* session, CharBuffer* text);
    void InitOAFPreOP7(SessionInfo* session, CharBuffer* data);

    // Whether the name is one of "Startup", "Admin", "ODMLReference", "GroupAdmin" (any case).
    static bool IsBuiltInName(char const* name);

private:
    struct BinaryReader;

    bool BuildUnit(SessionInfo* session, Unit* unit);
    Tag* ReadTag(BinaryReader& in, int depth);
    void AddParams(Tag* node, BinaryReader& in, int depth);
    void AddChildren(Tag* node, BinaryReader& in, int depth);
    void ReleaseUnits();

    mutable osCriticalSection fLock;  // held for the whole of a load
    std::atomic<bool> fLoaded{false};
    bool fBuiltIn = false;
    std::string fName;          // from the path
    std::string fStoredName;    // from a binary-form file
    std::vector<Unit*> fUnits;  // counted; index 0 is the main page
    std::string fErrorText;
    int fVersion = 0;
    // While a binary-form file is read.
    BinaryReader* fReader = nullptr;
    std::vector<std::string> fStrings;
    std::vector<std::string> fBlobs;
};

// The runners whose units a session is running, innermost last, each counted. Stored in the
// session under kOAFName; used only by the session's own thread.
class OAFPrivateVar : public PrivateVar {
public:
    ~OAFPrivateVar() override;
    std::vector<OAFRunner*> runners;
};

// The running applications' list of the session: its own, or that of an ancestor up to its thread
// root (never a site session's, unless the session is that site session). Null when none.
OAFPrivateVar* FindOAFPrivateVar(SessionInfo* session);
// Pushes a reference to `runner` on that list, made on the session when there is none.
void OAFAddRunner(SessionInfo* session, OAFRunner* runner);
// Pops (and releases) the last runner; nothing when there is none.
void OAFRemoveRunner(SessionInfo* session);
// The innermost running application of the session, or null (not counted for the caller).
OAFRunner* CurrentOAFRunner(SessionInfo* session);

// The application name of a path: its last component up to its first '.'. Appended to `out`;
// answers out's text, or null (nothing appended) when that component has no '.'.
char const* GetOAFName(char const* path, CharBuffer& out);
// The unit index of a path: the decimal number right after the first '.' of its last component,
// 0 when no digit follows. Numbers beyond the int range give INT_MAX (no such unit).
void GetOAFIndex(char const* path, int* out);

}  // namespace orvik

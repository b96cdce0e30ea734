// Loading a packaged application from its file (both forms) and running one of its units.
#include "server/OAFRunner.h"

#include <libxml/xmlreader.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "capi/orvik_log.h"
#include "compiler/ByteCodeVerifier.h"
#include "data/FilePolicy.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/PackagedAppHooks.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "runtime/Tag.h"
#include "server/Orvik.h"
#include "server/ResponseHeaders.h"
#include "text/OPCompress.h"
#include "text/OPEncoding.h"
#include "value/SafeXML.h"
#include "value/Variant.h"
#include "value/VariantXML.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kNotValid[] = "The file was not a valid OrvikApp.";
constexpr char kMissingName[] = "The file was not a valid OrvikApp: missing name attribute.";
constexpr char kMissingType[] = "The file was not a valid OrvikApp: missing type attribute.";
constexpr char kNoUnitData[] = "The file was not a valid OrvikApp: unit data.";
constexpr UChar kDisabled[] = u"User created OrvikApps are disabled.";
constexpr UChar kNoContent[] = u"The OrvikApp had no content.";
constexpr UChar kTooLarge[] = u"The OrvikApp is larger than the server loads (128 MiB inflated).";
constexpr UChar kUnknownVersion[] = u"Unknown OrvikApp file version.";
constexpr UChar kReadFailure[] = u"An exception occurred reading the OrvikApp file. ";
constexpr char kInterdependencies[] = "Problematic interdependencies amongst the OrvikApp files.";
// The request field by which Run lets the unit be chosen: by index when the value begins with a
// digit, else by name.
constexpr UChar kUnitField[] = u"-ResponseOrvikApp";
// Such a name alone does not make an application built in; InitOAF also asks that the file lie in
// the start-up folder.
constexpr char const* kBuiltInNames[] = {"Startup", "Admin", "ODMLReference", "GroupAdmin"};

// Node kinds of the binary form.
enum NodeKind : std::uint8_t {
    // A literal and a string both carry a blob index, but a literal's blob is read as ISO-8859-1
    // and a string's as UTF-8.
    kNodeLiteral = 1,
    kNodeTagCall = 3,
    // The markers 4, 5 and 12 are looked for by the loops in AddParams, AddChildren and the block
    // case before they read a node. An end node (7) is read by ReadTag itself and gives null.
    kNodeParamsEnd = 4,
    kNodeBodyEnd = 5,
    kNodeEnd = 7,
    kNodeString = 8,
    kNodeOperator = 9,
    kNodeBodyStart = 10,
    kNodeBlock = 11,
    kNodeBlockEnd = 12,
};

// A damaged binary-form file: a read past the data, an index past its table, nesting too deep.
struct BinaryFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

WebInputParams* ParamsOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

bool EndsWithNoCase(std::string const& text, char const* tail) {
    std::size_t const n = std::strlen(tail);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

bool UserAppsEnabled() {
    return GetSiteSettings(nullptr)->Get(SiteSettings::kPackagedApps) != 0;
}

void SetMessage(SessionInfo* session, UChar const* text) {
    if (session) session->SetResultMessage(text);
}

// A compressed block (a zlib header after the length word) whose stored length is beyond what the
// runner inflates. Plain XML and the binary form never look like one.
bool CompressedBeyondLimit(CharBuffer const& bytes) {
    // Needs the four length bytes and the two bytes of the zlib header.
    if (bytes.Length() < 6 || !bytes.Data()) return false;
    auto const* b = reinterpret_cast<unsigned char const*>(bytes.Data());
    unsigned long const stored = (static_cast<unsigned long>(b[0]) << 24) |
                                 (static_cast<unsigned long>(b[1]) << 16) |
                                 (static_cast<unsigned long>(b[2]) << 8) | b[3];
    // The zlib header rule: method 8, a window code of at most 7, and both bytes together a
    // multiple of 31. For example 0x78 0x9C is 30876, which is 31 * 996.
    bool const deflate = (b[4] & 0x0F) == 8 && (b[4] >> 4) <= 7 && ((b[4] << 8) | b[5]) % 31 == 0;
    return deflate && stored > kMaxOAFLength;
}

std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The platform path of a file or folder with its links followed; empty when it cannot be told.
std::string Canonical(std::string const& path) {
    if (path.empty()) return {};
    std::string platform(path.size() + 1, '\0');
    osGetPlatformSpecificPath(path.c_str(), platform.data());
    platform.resize(std::strlen(platform.c_str()));
    if (platform.empty()) return {};
    // A relative result is completed with the working folder, so that folder and file are compared
    // as full paths.
    if (platform[0] != '/') {
        char folder[PATH_MAX];
        if (!::getcwd(folder, sizeof folder)) return {};
        platform = std::string(folder) + "/" + platform;
    }
    return ResolveLinks(platform);
}

// Whether the file the request resolves `file` to lies under the start-up folder.
bool LiesInStartupFolder(WebInputParams* params, std::string const& file) {
    Orvik* app = Orvik::Instance();
    if (!app || !params) return false;
    std::unique_ptr<CharBuffer> root(app->GetNamedParam(kOrvikStartupRoot, nullptr));
    std::unique_ptr<CharBuffer> resolved(
        params->GetNamedParam(kParamResolvePath, const_cast<char*>(file.c_str())));
    // Whatever cannot be resolved counts as outside, and the application is then treated as a
    // user's.
    if (!root || !root->Data() || !resolved || !resolved->Data()) return false;
    std::string const folder = Canonical(root->Data());
    std::string const target = Canonical(resolved->Data());
    return !folder.empty() && !target.empty() && PathIsInside(folder, target);
}

// The thread root's "__html_reply__", created empty when missing.
Variant* PageOutput(SessionInfo* session) {
    SessionInfo* root = SessionInfo::GetRootSession(session);
    if (!root) root = session;
    Variant* vars = root ? root->GetVariables() : nullptr;
    var_hash_map_t_* map = vars ? vars->GetMap() : nullptr;
    if (!map) return nullptr;
    // The subscript may insert the entry, so the map is used under the root's write lock.
    StSessionWriteLock hold(root);
    return (*map)[kHTMLReplyName].AssureVar(nullptr);
}

void SetPageVariable(SessionInfo* session, char const* name, std::string const* text) {
    Variant* vars = session ? session->GetVariables() : nullptr;
    var_hash_map_t_* map = vars ? vars->GetMap() : nullptr;
    if (!map) return;
    icu::UnicodeString const key = icu::UnicodeString::fromUTF8(name);
    StSessionWriteLock hold(session);
    // A null text removes the variable, which is how Run takes the application name back at its
    // end.
    if (!text) {
        map->erase(key);
        return;
    }
    icu::UnicodeString const value = icu::UnicodeString::fromUTF8(*text);
    (*map)[key].AssureVar(nullptr)->SetString(value.getBuffer(), value.length());
}

// A code value owned by a unit record: counted once, as the record frees it whatever its count.
Variant* NewUnitValue() {
    Variant* value = Variant::_New();
    value->Retain();
    return value;
}

// Makes `value` a code value that runs nothing.
void MakeEmptyCode(Variant* value) {
    // InitOAFPreOP7 gives this value to a unit before its body is read, and BuildUnit falls back
    // to it when a unit's tags do not compile.
    value->SetType(kCodeType, nullptr);
    if (var_code_t_* code = value->GetCode()) {
        code->SetCode(new CharBuffer());
        if (!code->constants) code->constants = new var_list_t_();
    }
}

// Collects the XML parser's first error instead of letting libxml2 print it.
struct XmlErrors {
    bool failed = false;
    std::string message;
};

void OnXmlError(void* arg, xmlError* error) {
    auto* sink = static_cast<XmlErrors*>(arg);
    // Warnings pass. An error without a text still marks the parse as failed, which is why the
    // flag is kept apart from the message.
    if (!error || error->level < XML_ERR_ERROR) return;
    if (!sink->failed && error->message) sink->message = error->message;
    sink->failed = true;
}

struct ReaderFree {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

std::string Attribute(xmlTextReader* reader, char const* name, bool* present) {
    // The reader allocates this string, so it is copied and freed here. `present` lets callers
    // tell a missing attribute from an empty one.
    xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<xmlChar const*>(name));
    *present = value != nullptr;
    std::string out = value ? reinterpret_cast<char const*>(value) : "";
    xmlFree(value);
    return out;
}

char const* LocalName(xmlTextReader* reader) {
    // This form returns a string that belongs to the reader, so it is not freed, unlike the value
    // in Attribute. A node without a name gives "", which matches no element name.
    xmlChar const* name = xmlTextReaderConstLocalName(reader);
    return name ? reinterpret_cast<char const*>(name) : "";
}

[[noreturn]] void Invalid(char const* message) {
    // Thrown by InitOAFXML before it touches fUnits, so the runner stays unloaded. A damaged file
    // thus has the same code as a missing one.
    throw osException(message, kErrFileNotFound);
}

// Releases the units collected so far when a reading ends by an exception.
struct UnitList {
    std::vector<OAFRunner::Unit*> units;
    // After a successful reading the list has been swapped with the runner's emptied one, so
    // nothing is released here.
    ~UnitList() {
        for (OAFRunner::Unit* unit : units) unit->RemoveRef();
    }
};

// Verifies the code of a unit's value (nested code values too); an empty problem means it passed.
std::string UnitCodeProblem(Variant const* value) {
    var_code_t_ const* code = value ? value->GetCode() : nullptr;
    // A value that is not code, such as the null value of an image unit, has nothing to verify.
    if (!code) return {};
    std::string problem;
    if (VerifyCodeValue(*code, true, &problem) == 0) return {};
    // A refusal without a text gets one here, since an empty answer means that the code passed.
    return problem.empty() ? std::string("illegal instruction") : problem;
}

}  // namespace

// ---- The bounded reader of the binary form.

struct OAFRunner::BinaryReader {
    // The bytes are borrowed and must outlive the reader. pos stays at or below size, so `size -
    // pos` cannot wrap; whoever sets pos directly, as BuildUnit does, has to keep to that.
    unsigned char const* data;
    std::size_t size;
    std::size_t pos = 0;

    std::uint8_t Byte() {
        if (pos >= size) throw BinaryFault("the data ends inside a field");
        return data[pos++];
    }
    std::uint8_t Peek() const {
        if (pos >= size) throw BinaryFault("the data ends inside a field");
        return data[pos];
    }
    std::uint32_t Number() {
        if (size - pos < 4) throw BinaryFault("the data ends inside a number");
        // Most significant byte first: 00 00 01 02 gives 258.
        std::uint32_t const n = (std::uint32_t(data[pos]) << 24) | (std::uint32_t(data[pos + 1]) << 16) |
                                (std::uint32_t(data[pos + 2]) << 8) | std::uint32_t(data[pos + 3]);
        pos += 4;
        return n;
    }
    std::string Text() {
        // The text ends at a null byte, which is consumed but not returned: with pos at 10, "abc"
        // and its null leave pos at 14.
        void const* nul = pos < size ? std::memchr(data + pos, 0, size - pos) : nullptr;
        if (!nul) throw BinaryFault("a text runs past the end of the data");
        auto const* end = static_cast<unsigned char const*>(nul);
        std::string out(reinterpret_cast<char const*>(data + pos),
                        static_cast<std::size_t>(end - (data + pos)));
        pos = static_cast<std::size_t>(end - data) + 1;
        return out;
    }
    std::string Bytes(std::uint32_t count) {
        // The count comes from the file, so it is compared with what is left before memory is
        // taken for it.
        if (size - pos < count) throw BinaryFault("a blob runs past the end of the data");
        std::string out(reinterpret_cast<char const*>(data + pos), count);
        pos += count;
        return out;
    }
};

// ---- Runner.

OAFRunner::OAFRunner() = default;

OAFRunner::~OAFRunner() {
    ReleaseUnits();
}

void OAFRunner::ReleaseUnits() {
    std::vector<Unit*> units;
    // The member is emptied before the references are dropped, because freeing a unit's value may
    // run code, which must not find a half-released list.
    units.swap(fUnits);
    for (Unit* unit : units) unit->RemoveRef();
}

bool OAFRunner::IsBuiltInName(char const* name) {
    if (!name) return false;
    for (char const* builtIn : kBuiltInNames)
        if (strcasecmp(name, builtIn) == 0) return true;
    return false;
}

int OAFRunner::InitOAF(SessionInfo* session, char const* path) {
    // Held for the whole load, so a request that waited here finds the runner loaded and returns 0
    // without reading the file again.
    osCriticalSectionGuard hold(fLock);
    if (IsLoaded()) return 0;

    WebInputParams* params = ParamsOf(session);
    std::string p;
    // An explicit path comes first. Run passes none, and then the request's response file names
    // the application.
    if (path)
        p = path;
    else if (params && params->fResponseFile && params->fResponseFile->Data())
        p = params->fResponseFile->Data();
    fErrorText.clear();
    CharBuffer name;
    // The name ends at the first dot of the last path part; a path without one leaves it empty.
    GetOAFName(p.c_str(), name);
    fName = name.Data() ? name.Data() : "";

    // A first check by name, before the file is read. A built-in name passes for now and is judged
    // again once the file's place is known.
    bool const builtInName = IsBuiltInName(fName.c_str());
    if (!builtInName && !UserAppsEnabled()) {
        SetMessage(session, kDisabled);
        return kErrNoPermission;
    }

    // The unit path /apps/Shop.3.OrvikApp loads the file /apps/Shop.OrvikApp.
    std::size_t const slash = p.rfind('/');
    std::size_t const dot = p.rfind('.');
    std::string file = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    file += fName;
    // The dot has to come after the last slash, so that one in a folder's name is not taken for an
    // extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) file += p.substr(dot);
    if (!params) return kErrFileNotFound;

    std::unique_ptr<CharBuffer> bytes(params->GetNamedParam(kParamReadFile, const_cast<char*>(file.c_str())));
    // A second try with the extension's usual capitals, for file systems that tell case apart. For
    // "/a/shop.orvikapp", `at` is the dot, at + 1 the "o" and at + 6 the "a", which gives
    // "/a/shop.OrvikApp"; the other letters stay as they were.
    if (!bytes && EndsWithNoCase(file, ".orvikapp")) {
        std::size_t const at = file.size() - std::strlen(".orvikapp");
        file[at + 1] = 'O';
        file[at + 6] = 'A';
        bytes.reset(params->GetNamedParam(kParamReadFile, const_cast<char*>(file.c_str())));
    }
    if (!bytes) return kErrFileNotFound;

    // Built-in applications are built in only where start-up finds them.
    fBuiltIn = builtInName && LiesInStartupFolder(params, file);
    // Stops a user's application that got past the first check by bearing a built-in name from
    // another folder.
    if (!fBuiltIn && !UserAppsEnabled()) {
        SetMessage(session, kDisabled);
        return kErrNoPermission;
    }

    return InitFromFile(session, *bytes);
}

int OAFRunner::InitFromFile(SessionInfo* session, CharBuffer& bytes) {
    // Asked before decompressing, so that a file over the limit gets its own message instead of
    // being examined as bytes that do not decompress.
    if (CompressedBeyondLimit(bytes)) {
        SetMessage(session, kTooLarge);
        return kErrFileNotFound;
    }
    // Bytes that do not decompress are examined as they are.
    if (bytes.Length() > 0) Uncompress(bytes, kMaxOAFLength);
    if (bytes.Length() == 0 || !bytes.Data()) {
        SetMessage(session, kNoContent);
        return kErrFileNotFound;
    }
    // One byte tells the forms apart: the binary form begins with a version of at most 2, most
    // significant byte first, so its first byte is 0. XML has to start with "<" directly, without
    // leading space.
    if (bytes.Data()[0] == '<')
        InitOAFXML(session, &bytes);
    else
        InitOAFPreOP7(session, &bytes);
    // The readers return nothing. A file that the binary reader refuses shows here as a runner
    // still not loaded, while the XML reader throws.
    return IsLoaded() ? 0 : kErrFileNotFound;
}

void OAFRunner::InitOAFXML(SessionInfo*, CharBuffer* text) {
    if (!text || !text->Data()) Invalid(kNotValid);
    // No network and no external entities or DTDs; libxml2's own size limits stay on.
    SecureXMLParser();
    int const options = SafeXMLOptions();
    std::unique_ptr<xmlTextReader, ReaderFree> owned(
        xmlReaderForMemory(text->Data(), text->Length(), nullptr, "UTF-8", options));
    xmlTextReader* const reader = owned.get();
    if (!reader) throw std::bad_alloc();
    XmlErrors errors;
    xmlTextReaderSetStructuredErrorHandler(reader, OnXmlError, &errors);

    if (!xmlReadTilStart(reader, nullptr) || strcasecmp(LocalName(reader), "orvikapp") != 0)
        Invalid(kNotValid);
    bool present = false;
    // `present` is not examined, so a file without a name attribute still loads: this name serves
    // the log, and fName comes from the path.
    std::string const appName = Attribute(reader, "name", &present);
    orvik_log(2, "Parsing OrvikApp: %s", appName.c_str());

    UnitList units;
    // Units are recognised by depth, one below the root, so an element called "unit" further down
    // is not taken for one.
    int const rootDepth = xmlTextReaderDepth(reader);
    int ret = xmlTextReaderRead(reader);
    // The reader answers 1 for a node, 0 at the end and -1 on an error. An error therefore ends
    // the loop as well, and the check after it tells the two apart.
    while (ret == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT ||
            xmlTextReaderDepth(reader) != rootDepth + 1) {
            ret = xmlTextReaderRead(reader);
            continue;
        }
        if (strcasecmp(LocalName(reader), "unit") != 0) {
            ret = xmlTextReaderNext(reader);  // other elements are skipped whole
            continue;
        }
        std::string const unitName = Attribute(reader, "name", &present);
        // Only a missing attribute is refused; an empty one passes.
        if (!present) Invalid(kMissingName);
        std::string const type = Attribute(reader, "type", &present);
        if (!present) Invalid(kMissingType);
        int const unitDepth = rootDepth + 1;
        // The reader reports no end element for `<unit/>`, so the loops below, which wait for one
        // at unitDepth, would run on into the next unit.
        if (xmlTextReaderIsEmptyElement(reader)) Invalid(kNoUnitData);
        // The unit's value is its first child element.
        for (;;) {
            ret = xmlTextReaderRead(reader);
            if (ret != 1) Invalid(kNoUnitData);
            int const nodeType = xmlTextReaderNodeType(reader);
            if (nodeType == XML_READER_TYPE_ELEMENT) break;
            if (nodeType == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(reader) == unitDepth)
                Invalid(kNoUnitData);
        }

        auto* unit = new Unit();
        // Listed at once, so that UnitList frees the unit if a later step throws.
        units.units.push_back(unit);
        unit->SetName(unitName.c_str());
        unit->SetMimeType(type.c_str());
        unit->SetData(NewUnitValue());
        if (strcasecmp(LocalName(reader), kXMLBytesElement) == 0) {
            // An image: the bytes are the unit's source.
            xmlChar* encoded = xmlTextReaderReadString(reader);
            // An element without text reads as null and is taken as an image of no bytes.
            CharBuffer base64(encoded ? reinterpret_cast<char const*>(encoded) : "", -1);
            xmlFree(encoded);
            auto decoded = std::make_unique<CharBuffer>();
            OPDecodeBase64(base64, *decoded);
            unit->SetSource(decoded.release());
            // Reading the string leaves the reader on the element, so its whole subtree is stepped
            // over here.
            ret = xmlTextReaderNext(reader);
        } else {
            // Read in a state of its own without a request context: a refused value marks that
            // state failed and leaves the request's result alone.
            TExecState reading(nullptr);
            unit->GetData()->Deserialize(&reading, reader);
            std::string problem = UnitCodeProblem(unit->GetData());
            if ((reading.flags.load() & kExecFailed) && problem.empty())
                problem = "its value could not be read";
            // One refused unit refuses the whole file: the units read so far are released and the
            // runner stays unloaded. The verifier's finding is logged in preference to the general
            // text.
            if (!problem.empty()) {
                orvik_log(1, "OrvikApp %s: unit %s refused: %s", appName.c_str(), unitName.c_str(),
                          problem.c_str());
                Invalid(kNotValid);
            }
            // Requests running this unit share the value, so its type and content are frozen
            // before the unit can be handed out.
            unit->GetData()->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
            ret = xmlTextReaderRead(reader);
        }
        // On to the unit's end; anything else inside it is ignored.
        while (ret == 1 && !(xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT &&
                             xmlTextReaderDepth(reader) == unitDepth))
            ret = xmlTextReaderRead(reader);
        // Steps past the unit's end tag, so the outer loop goes on with what follows. A ret other
        // than 1 is left for the check after the loop.
        if (ret == 1) ret = xmlTextReaderRead(reader);
    }
    // Also refuses a file damaged after its last unit, for example one cut off before the root's
    // closing tag, although its units were read.
    if (ret < 0 || errors.failed || xmlTextReaderReadState(reader) == XML_TEXTREADER_MODE_ERROR) {
        if (!errors.message.empty()) orvik_log(1, "OrvikApp %s: %s", appName.c_str(), errors.message.c_str());
        Invalid(kNotValid);
    }
    owned.reset();

    orvik_log(2, "Done parsing OrvikApp: %s", appName.c_str());
    // The runner's units are replaced only now, when the file has been read to its end without
    // error.
    ReleaseUnits();
    fUnits.swap(units.units);
    // Stored last and with release order, so that a thread which reads it with acquire order and
    // finds it set also sees the complete unit list.
    fLoaded.store(true, std::memory_order_release);
}

// Works in two passes. The first reads the version, the string and blob tables and the unit
// directory, and makes a unit with an empty code value for each entry. The second has BuildUnit
// jump to the bodies, which refer to both tables by index and so need them complete.
void OAFRunner::InitOAFPreOP7(SessionInfo* session, CharBuffer* data) {
    if (!data || !data->Data()) return;
    BinaryReader in{reinterpret_cast<unsigned char const*>(data->Data()),
                    static_cast<std::size_t>(data->Length())};
    UnitList units;
    try {
        std::uint32_t const version = in.Number();
        // Versions 0 to 2 are read. Plain text ends here too: "ABCD" reads as 1094861636.
        if (version > 2) {
            if (session) *session->GetHTMLReply() = icu::UnicodeString(kUnknownVersion);
            return;
        }
        fVersion = static_cast<int>(version);
        fStoredName = in.Text();
        std::uint32_t const strings = in.Number();
        // The counts come from the file and reserve nothing. A count that is too large runs into
        // the end of the data, where the reader throws.
        for (std::uint32_t i = 0; i < strings; ++i) fStrings.push_back(in.Text());
        std::uint32_t const blobs = in.Number();
        // A blob is a length and that many bytes: 00 00 00 03 followed by "abc" takes 7 bytes.
        for (std::uint32_t i = 0; i < blobs; ++i) fBlobs.push_back(in.Bytes(in.Number()));
        std::uint32_t const count = in.Number();
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string const unitName = in.Text();
            std::uint32_t const offset = in.Number();
            // An offset equal to the size is refused as well, as no byte lies there. BuildUnit
            // relies on this check when it sets the reader's position.
            if (offset >= in.size) throw BinaryFault("a unit's offset lies outside the data");
            auto* unit = new Unit();
            units.units.push_back(unit);
            unit->SetName(unitName.c_str());
            unit->bodyOffset = offset;
            Variant* value = NewUnitValue();
            unit->SetData(value);
            MakeEmptyCode(value);
        }
    } catch (BinaryFault const& fault) {
        orvik_log(1, "OrvikApp %s: %s", fName.c_str(), fault.what());
        if (session) session->SetResultMessage(icu::UnicodeString::fromUTF8(kNotValid).getTerminatedBuffer());
        // The tables serve a single load. They are emptied here as well as at the end, because a
        // new attempt on this runner would append to them.
        fStrings.clear();
        fBlobs.clear();
        return;
    }

    ReleaseUnits();
    fUnits.swap(units.units);
    // Points to a local reader, so it is set only while units are built and cleared before this
    // method returns.
    fReader = &in;
    for (Unit* unit : fUnits) {
        if (BuildUnit(session, unit)) continue;
        if (session) {
            icu::UnicodeString page(kReadFailure);
            page.append(icu::UnicodeString::fromUTF8(fErrorText));
            *session->GetHTMLReply() = page;
        }
        break;
    }
    fReader = nullptr;
    fStrings.clear();
    fBlobs.clear();
    fLoaded.store(true, std::memory_order_release);
}

// Turns one body of the binary form into an image's bytes or into compiled, verified and frozen
// code. The state goes to kBuilding on entry and to kBuilt at the very end; a failure leaves it at
// kBuilding and puts the reason in fErrorText.
bool OAFRunner::BuildUnit(SessionInfo* session, Unit* unit) {
    if (unit->buildState == Unit::kBuilt) return true;
    // Reached when a unit is asked for while its own building still runs, or again after a
    // building that failed.
    if (unit->buildState == Unit::kBuilding) {
        fErrorText = kInterdependencies;
        return false;
    }
    if (!fReader) return false;
    unit->buildState = Unit::kBuilding;
    try {
        BinaryReader& in = *fReader;
        // Bodies are found by offset, so they may lie in whatever order, and where the previous
        // unit stopped reading does not matter.
        in.pos = unit->bodyOffset;
        std::string const type = in.Text();
        unit->SetMimeType(type.c_str());
        if (strncasecmp(type.c_str(), "image", 5) == 0) {
            // One byte comes before the blob index; it is read to get past it and not used.
            in.Byte();
            std::uint32_t const blob = in.Number();
            if (blob >= fBlobs.size()) throw BinaryFault("a blob index lies past the blob table");
            std::string const& bytes = fBlobs[blob];
            unit->SetSource(new CharBuffer(bytes.data(), static_cast<int>(bytes.size())));
            // An image runs no code, and with a null value the verification below has nothing to
            // examine.
            unit->GetData()->SetType(kNullType, nullptr);
        } else {
            std::unique_ptr<Tag> node(ReadTag(in, 0));
            auto list = std::make_unique<var_code_t_::TagList>();
            // The tags are swapped into a list for the unit, which leaves the node an empty one to
            // destroy. A body that is an end node or has no children gives an empty list.
            if (node && node->children.Get())
                if (var_code_t_* body = node->children->GetCode())
                    if (var_code_t_::TagList* tags = body->GetTagList()) list->swap(*tags);
            var_code_t_* code = unit->GetData()->GetCode();
            code->SetCode(list.release());
            // Printed back as source and compiled now, once: converting on first run would change
            // a value that other requests may be running.
            code->ConvertFromTypeCustom(session);
            // A tag list that is still there shows that the conversion did not take place; the
            // value is made empty before the failure is reported.
            if (code->GetTagList()) {
                MakeEmptyCode(unit->GetData());
                throw BinaryFault("the unit's tags do not compile");
            }
        }
    } catch (BinaryFault const& fault) {
        fErrorText = fault.what();
        return false;
    } catch (osException const& e) {
        fErrorText = e.Message();
        return false;
    }
    if (std::string const problem = UnitCodeProblem(unit->GetData()); !problem.empty()) {
        fErrorText = problem;
        return false;
    }
    // Frozen for the same reason as in InitOAFXML, and last, since the steps above still change
    // the value.
    unit->GetData()->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
    unit->buildState = Unit::kBuilt;
    return true;
}

// Reads one node with everything nested in it; the caller owns the result, and null stands for an
// end node. Operands, parameters, bodies and blocks are read one level deeper, so kMaxNodeDepth
// bounds the recursion, and with it the stack that a damaged file can use. Nodes are held by smart
// pointers until they are returned, so a fault in the middle does not leave them behind.
Tag* OAFRunner::ReadTag(BinaryReader& in, int depth) {
    if (depth >= kMaxNodeDepth) throw BinaryFault("the tags nest too deeply");
    OPExecState* const state = GetThreadState();
    std::uint8_t const kind = in.Byte();
    switch (kind) {
        case kNodeEnd:
            return nullptr;
        case kNodeLiteral: {
            std::uint32_t const blob = in.Number();
            if (blob >= fBlobs.size()) throw BinaryFault("a blob index lies past the blob table");
            auto node = std::make_unique<Tag>(0);
            std::string const& text = fBlobs[blob];
            Variant::Make(node->value.AssureVar(state), text.c_str(), static_cast<int>(text.size()),
                          "ISO-8859-1");
            return node.release();
        }
        case kNodeString: {
            std::uint32_t const blob = in.Number();
            if (blob >= fBlobs.size()) throw BinaryFault("a blob index lies past the blob table");
            auto node = std::make_unique<Tag>(0);
            std::string const& text = fBlobs[blob];
            icu::UnicodeString const value = icu::UnicodeString::fromUTF8(text);
            node->value.AssureVar(state)->SetString(value.getBuffer(), value.length());
            // A keyword name ("-" and a letter) and the empty text are not quoted strings.
            bool const keyword =
                text.size() >= 2 && text[0] == '-' && std::isalpha(static_cast<unsigned char>(text[1]));
            // So "-Table" stays unmarked, while "-5", "-" and "Table" get the flag.
            if (!text.empty() && !keyword) node->flags |= 0x1;
            return node.release();
        }
        case kNodeTagCall: {
            // Taken as signed: FF FF FF FF gives -1, and a negative index means a call without a
            // name.
            auto const nameIndex = static_cast<std::int32_t>(in.Number());
            std::uint32_t const nodeKind = in.Number();
            std::uint8_t const native = in.Byte();
            auto node = std::make_unique<Tag>(nodeKind);
            if (nameIndex >= 0) {
                if (static_cast<std::size_t>(nameIndex) >= fStrings.size())
                    throw BinaryFault("a name index lies past the string table");
                std::string const& name = fStrings[static_cast<std::size_t>(nameIndex)];
                Variant::Make(node->value.AssureVar(state), name.c_str(), static_cast<int>(name.size()),
                              "ISO-8859-1");
            }
            if (native) node->flags |= 0x2;
            AddParams(node.get(), in, depth + 1);
            // The body is optional. Without its start marker the next byte belongs to the node
            // that follows and is left in place. The position is tested first because Peek throws
            // at the end of the data, where a call may rightly end.
            if (in.pos < in.size && in.Peek() == kNodeBodyStart) {
                in.Byte();
                AddChildren(node.get(), in, depth + 1);
            }
            // Sets 0x8, which AddChildren sets for calls with a body, and 0x20. In files of
            // version 1 a tag call gets both, with a body or without.
            if (fVersion == 1) node->flags |= 0x28;
            return node.release();
        }
        case kNodeOperator: {
            std::uint32_t const op = in.Number();
            // Checked while still unsigned, so a number beyond the int range is refused before it
            // is narrowed.
            if (op < 1 || op > static_cast<std::uint32_t>(Tag::kLastOperator))
                throw BinaryFault("an operator code is not in the operator table");
            auto node = std::make_unique<Tag>(0);
            node->op = static_cast<int>(op);
            // The operands follow in this order, left first. Either may be an end node and is then
            // null.
            node->left = ReadTag(in, depth + 1);
            node->right = ReadTag(in, depth + 1);
            return node.release();
        }
        case kNodeBlock: {
            auto node = std::make_unique<Tag>(0);
            auto list = std::make_unique<var_code_t_::TagList>();
            // The list holds plain pointers, so this frees the tags read so far when a nested read
            // throws. Once the list has been released to the code value below, it finds null and
            // does nothing.
            struct Owned {
                std::unique_ptr<var_code_t_::TagList>& list;
                ~Owned() {
                    if (list)
                        for (Tag* tag : *list) delete tag;
                }
            } owned{list};
            // Without an end marker the loop still ends, as Peek throws at the end of the data.
            // End nodes among the children are dropped.
            while (in.Peek() != kNodeBlockEnd)
                if (Tag* child = ReadTag(in, depth + 1)) list->push_back(child);
            in.Byte();
            Variant* value = node->value.AssureVar(state);
            value->SetType(kCodeType, state);
            value->GetCode()->SetCode(list.release());
            return node.release();
        }
        default:
            // An unknown kind gives an empty node and uses up no more than its own byte; reading
            // goes on right behind it.
            return new Tag(0);
    }
}

void OAFRunner::AddParams(Tag* node, BinaryReader& in, int depth) {
    for (;;) {
        // Parameters are pairs of nodes, a name and then a value. The end marker is looked for
        // only before a name, so a pair is read whole.
        if (in.Peek() == kNodeParamsEnd) {
            in.Byte();
            return;
        }
        std::unique_ptr<Tag> name(ReadTag(in, depth));
        std::unique_ptr<Tag> value(ReadTag(in, depth));
        if (!name) continue;  // an end node names nothing
        // The pointers are released only after AddParam has returned, so if it throws, both nodes
        // are still freed here.
        node->AddParam(name.get(), value.get());
        name.release();
        value.release();
    }
}

void OAFRunner::AddChildren(Tag* node, BinaryReader& in, int depth) {
    OPExecState* const state = GetThreadState();
    // Set before the first child is read, so a call whose body is empty is marked as well.
    node->flags |= 0x8;
    for (;;) {
        if (in.Peek() == kNodeBodyEnd) {
            in.Byte();
            return;
        }
        std::unique_ptr<Tag> child(ReadTag(in, depth));
        if (!child) continue;
        // The code value and its tag list are made when the first child arrives; an empty body
        // leaves the children unset.
        Variant* body = node->children.AssureVar(state);
        if (body->type != kCodeType) body->SetType(kCodeType, state);
        var_code_t_* code = body->GetCode();
        if (!code->GetTagList()) code->SetCode(new var_code_t_::TagList);
        code->GetTagList()->push_back(child.release());
    }
}

OAFRunner::Unit* OAFRunner::GetUnit(int index) const {
    // Gives nothing before the load is complete, so a list still being filled is not handed out.
    // The unit is not counted for the caller, who adds a reference if it has to outlast the
    // runner, as Run and GetUnitHook do.
    if (!IsLoaded() || index < 0 || index >= static_cast<int>(fUnits.size())) return nullptr;
    return fUnits[static_cast<std::size_t>(index)];
}

OAFRunner::Unit* OAFRunner::GetUnit(UChar const* name) const {
    if (!IsLoaded() || !name) return nullptr;
    icu::UnicodeString const wanted(name);
    // Names are compared with letter case folded, and of two units with the same name the first in
    // file order is found.
    for (Unit* unit : fUnits)
        if (unit->GetName().caseCompare(wanted, U_FOLD_CASE_DEFAULT) == 0) return unit;
    return nullptr;
}

OAFRunner::Unit* OAFRunner::GetUnit(char const* name) const {
    if (!name) return nullptr;
    icu::UnicodeString const wide = icu::UnicodeString::fromUTF8(name);
    // The copy is needed because getTerminatedBuffer is not const; it lives until the call
    // returns.
    return GetUnit(icu::UnicodeString(wide).getTerminatedBuffer());
}

bool OAFRunner::ResolveOafPath(UChar const* name, CharBuffer& out) const {
    Unit* const unit = GetUnit(name);
    if (!unit) return false;
    // GetUnit took the pointer from this same list, so the search finds it before the end.
    int index = 0;
    while (fUnits[static_cast<std::size_t>(index)] != unit) ++index;
    // Unit 3 of Shop becomes "Shop.3" and the extension, the form from which GetOAFIndex reads the
    // 3 back.
    std::string const path = fName + "." + std::to_string(index) + kOAFExtension;
    out = path.c_str();
    return true;
}

bool OAFRunner::ResolveOafPath(char const* name, CharBuffer& out) const {
    if (!name) return false;
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(name);
    return ResolveOafPath(wide.getTerminatedBuffer(), out);
}

// Chooses a unit, prepares the reply header when the unit is the response, and runs the unit's
// code or copies an image's bytes. The unit and the permission are settled before the header is
// made, so a page that is not found or not allowed throws with the header untouched.
void OAFRunner::Run(OPExecState* state, bool asResponse, bool allowUnitParameter) {
    if (!state) return;
    SessionInfo* const session = state->session;
    WebInputParams* params = ParamsOf(session);
    std::string p;
    // The state's name is the path that was asked for; the response file stands in when it is
    // empty.
    if (UChar const* name = state->name.load()) p = Utf8(icu::UnicodeString(name));
    if (p.empty() && params && params->fResponseFile && params->fResponseFile->Data())
        p = params->fResponseFile->Data();
    // Loads a runner that HandleSession has cached unloaded. This test is made without the lock,
    // and InitOAF repeats it under the lock.
    if (!IsLoaded()) InitOAF(session, nullptr);
    if (!IsLoaded()) return;

    Unit* unit = nullptr;
    icu::UnicodeString chosen;
    if (allowUnitParameter && params && params->GetSearchFieldValue(kUnitField, &chosen) &&
        !chosen.isEmpty()) {
        // A value that begins with a digit is taken as an index: "3" and "3d.html" both choose
        // unit 3.
        if (chosen[0] >= u'0' && chosen[0] <= u'9') {
            // A number too large for long is held at its limit by strtol and then cut to INT_MAX,
            // which GetUnit refuses as past the end, instead of wrapping round to some other unit.
            std::string const digits = Utf8(chosen);
            unit =
                GetUnit(static_cast<int>(std::min(std::strtol(digits.c_str(), nullptr, 10), long{INT_MAX})));
        } else {
            unit = GetUnit(chosen.getTerminatedBuffer());
        }
    } else {
        int index = 0;
        GetOAFIndex(p.c_str(), &index);
        unit = GetUnit(index);
    }
    if (!unit) {
        std::string const message = "The specified page within the OrvikApp \"" + p + "\" was not found.";
        throw osException(message.c_str(), kErrBadName);
    }
    // Asked on each run, as the setting may have changed since the application was loaded.
    if (!fBuiltIn && !UserAppsEnabled())
        throw osException(Utf8(icu::UnicodeString(kDisabled)).c_str(), kErrNoPermission);

    if (asResponse && session) {
        SetPageVariable(session, kOAFName, &fName);
        icu::UnicodeString contentType(unit->GetMimeType());
        // For example "text" and "html" give "text/html; charset=UTF-8", while "image" and "gif"
        // give "image/gif".
        contentType.append(u'/').append(unit->GetMimeSubType());
        if (unit->GetMimeType() == u"text") contentType.append(u"; charset=UTF-8");
        CreateResponseHeader(*session->GetHTTPHeader(), 200, u"OK",
                             icu::UnicodeString(contentType).getTerminatedBuffer());
    }
    // An output chosen by the caller is kept, so a unit can write elsewhere than into the page's
    // reply.
    if (!state->output) state->output = PageOutput(session);

    // The unit and this runner stay counted while the unit runs, whatever a page does meanwhile.
    unit->AddRef();
    OAFAddRunner(session, this);
    struct Done {
        Unit* unit;
        SessionInfo* session;
        bool asResponse;
        // Runs on return and on an exception alike, and undoes the two steps above in reverse: the
        // runner leaves the list, then the unit's reference goes. The page variable is removed
        // only by the run that set it.
        ~Done() {
            OAFRemoveRunner(session);
            unit->RemoveRef();
            if (asResponse) SetPageVariable(session, kOAFName, nullptr);
        }
    } done{unit, session, asResponse};
    // In any case, as the unit's body was read as an image's bytes.
    if (unit->GetMimeType().caseCompare(0, 5, u"image", U_FOLD_CASE_DEFAULT) == 0) {
        CopyDocumentBytes(session, unit, state->output, state);
        return;
    }
    // A document that the state already has is kept.
    if (!state->document) state->document = unit;
    OPInvokeInstance(state, unit->GetData(), true, 0);
}

// ---- The session's runner list.

OAFPrivateVar::~OAFPrivateVar() {
    std::vector<OAFRunner*> held;
    // Emptied before the releases, because the last reference to a runner frees its units, whose
    // values may run code that looks at this list.
    held.swap(runners);
    for (OAFRunner* runner : held) runner->RemoveRef();
}

OAFPrivateVar* FindOAFPrivateVar(SessionInfo* session) {
    // Walks from the session up to the thread root and takes the nearest list, so a session nested
    // in the request shares the list of the request.
    for (SessionInfo* s = session; s; s = s->GetParent()) {
        // A site session's objects are shared by every request of the site.
        if (s->IsSiteSession() && s != session) break;
        if (PrivateVar* found = s->GetPrivateVar(kOAFName, false)) return dynamic_cast<OAFPrivateVar*>(found);
        // Tested after the lookup, so the thread root's own list is found but nothing above it.
        if (s->IsThreadRoot()) break;
    }
    return nullptr;
}

void OAFAddRunner(SessionInfo* session, OAFRunner* runner) {
    if (!session || !runner) return;
    OAFPrivateVar* list = FindOAFPrivateVar(session);
    if (!list) {
        auto made = std::make_unique<OAFPrivateVar>();
        list = made.get();
        session->AddPrivateVar(kOAFName, made.release());
    }
    // Room is made first, so that push_back cannot throw once the reference has been counted.
    list->runners.reserve(list->runners.size() + 1);
    runner->AddRef();
    list->runners.push_back(runner);
}

// Takes off the runner pushed last, so calls have to pair with OAFAddRunner, the innermost first.
// An empty or missing list is left alone.
void OAFRemoveRunner(SessionInfo* session) {
    OAFPrivateVar* list = session ? FindOAFPrivateVar(session) : nullptr;
    if (!list || list->runners.empty()) return;
    OAFRunner* last = list->runners.back();
    // Off the list before its reference is dropped, so code run by the release does not find it
    // there.
    list->runners.pop_back();
    last->RemoveRef();
}

OAFRunner* CurrentOAFRunner(SessionInfo* session) {
    OAFPrivateVar* list = session ? FindOAFPrivateVar(session) : nullptr;
    // Not counted: the pointer holds as long as the runner stays on the list, unless the caller
    // adds a reference.
    return list && !list->runners.empty() ? list->runners.back() : nullptr;
}

// Appends to `out`, so callers pass an empty buffer. For "/apps/Shop.3.OrvikApp" the last part is
// "Shop.3.OrvikApp" and its first dot ends the name, "Shop". Without a path or a dot the answer is
// null and `out` stays as it was.
char const* GetOAFName(char const* path, CharBuffer& out) {
    if (!path) return nullptr;
    char const* slash = std::strrchr(path, '/');
    char const* last = slash ? slash + 1 : path;
    char const* dot = std::strchr(last, '.');
    if (!dot) return nullptr;
    out.Append(last, static_cast<unsigned int>(dot - last));
    return out.Data();
}

void GetOAFIndex(char const* path, int* out) {
    if (!out) return;
    *out = 0;
    if (!path) return;
    char const* slash = std::strrchr(path, '/');
    char const* last = slash ? slash + 1 : path;
    char const* dot = std::strchr(last, '.');
    if (!dot) return;
    // Wider than int, so that one more digit can be added before the test below.
    // "Shop.12.OrvikApp" gives 12 and "Shop.OrvikApp" 0, while "Shop.99999999999.OrvikApp" stops
    // at INT_MAX, which GetUnit refuses.
    long long n = 0;
    for (char const* c = dot + 1; *c >= '0' && *c <= '9'; ++c) {
        n = n * 10 + (*c - '0');
        if (n > INT_MAX) {
            n = INT_MAX;
            break;
        }
    }
    *out = static_cast<int>(n);
}

}  // namespace orvik

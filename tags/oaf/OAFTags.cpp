/*
 * Connects the application tags to the server objects that do the work. orvikapp_link asks the
 * session's current runner for a path, orvikapp_create checks paths and rights before it runs an
 * OAFCreator, and the dump and list tags go to the global dispatcher. The token given to the
 * C-style functions is the execution state itself, from which they reach the session and the
 * return value. Without a dispatcher, dump and list do nothing.
 */
#include "tags/oaf/OAFTags.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_files.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "server/OAFCreator.h"
#include "server/OAFDispatchHandler.h"
#include "server/OAFRunner.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kModule[] = "OrvikApp";
// The registration word the tags are registered with; it asks for no registration behaviour.
constexpr int kOAFTagFlags = 0x2;

// Valid only for tokens that really are execution states: the cast from void* checks nothing, and
// the callers go on to read the state's fields.
OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

// The text of keyword parameter `name`; false when it is missing or given without a value.
bool KeywordText(void* token, char const* name, std::string& out) {
    // The text is taken from the value's data, not its name. An existing but empty value still
    // counts as given and yields an empty string.
    orvik_value_t value{};
    if (orvik_findTagParam(token, name, &value) != 0 || !value.data) return false;
    out.assign(value.data, value.dataSize);
    return true;
}

// A script's path made absolute against the server's working folder, which is where the creator
// reads and writes relative paths; the rights are asked about the same file.
std::string Absolute(std::string const& path) {
    if (!path.empty() && path[0] == '/') return path;
    // With the working folder "/srv", "app" becomes "/srv/app". If the folder cannot be read, the
    // path is returned still relative.
    char folder[PATH_MAX];
    if (!::getcwd(folder, sizeof folder)) return path;
    return std::string(folder) + "/" + path;
}

std::string Internal(std::string const& platform) {
    // The conversion writes into a buffer three bytes longer than the input. The resize then cuts
    // it at the NUL, so that size() is the length of the path, which the length limits and the
    // appended "/" depend on.
    std::string out(platform.size() + 3, '\0');
    osGetInternalPath(platform.c_str(), out.data());
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool EndsWithNoCase(std::string const& text, char const* tail) {
    // The length test guards the pointer arithmetic: a text shorter than the tail would otherwise
    // be compared from before its start.
    std::size_t const n = std::strlen(tail);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// 0 when the request's user may perform every one of `operations` on `path`.
bool Allowed(void* token, std::initializer_list<secure_operation_t> operations, std::string const& path) {
    // The result is true only when each permission call returns 0; the first refusal ends the loop
    // and gives false.
    for (secure_operation_t operation : operations)
        if (orvik_operationAllowed(token, operation, path.c_str()) != 0) return false;
    return true;
}

// Sets the message and returns the error code, so that a caller can leave with it in one
// statement. The text in which is the parameter's name as the user writes it, such as "-root".
int TooLong(void* token, char const* which) {
    std::string const message = std::string("The ") + which + " path given to orvikapp_create is too long.";
    orvik_setResultMessage(token, message.c_str());
    return kErrInvalidParam;
}

}  // namespace

// ---- orvikapp_dump

char const* OAFDumper::GetModuleName() const {
    return "";
}

void OAFDumper::Format(Tag const* tag, Variant*, SessionInfo* session) {
    OAFDispatchHandler* handler = OAFDispatchHandler::gOAFDispatchHandler;
    if (!tag || !handler) return;
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    // Only a missing first parameter unloads everything. One that is present but has no text goes
    // on to DumpApp with an empty name.
    if (params.empty() || !params.front().first.Get()) {
        handler->DumpAllApps();
        return;
    }
    OPExecState* state = tag->state ? tag->state : GetInnermostExecState();
    icu::UnicodeString const* text = params.front().first->GetReferenceDeep()->GetStringT(state);
    std::string name;
    if (text) text->toUTF8String(name);
    handler->DumpApp(name.c_str());
}

SubstitutionTag* OAFDumper::NewOAFDumper() {
    static OAFDumper tag;
    return &tag;
}

// ---- orvikapp_link

int oafTagFunc(void* token, int action) {
    if (action != 1 || !token) return 0;
    OAFRunner* runner = CurrentOAFRunner(StateOf(token)->session);
    int count = 0;
    orvik_getTagParamCount(token, &count);
    orvik_value_t param{};
    // The count is asked first, so parameter 0 is fetched only if there is one. Both the plain
    // echo and the lookup below depend on this flag.
    bool const given = count > 0 && orvik_getTagParam(token, 0, &param) == 0;
    std::string const name = given && param.name ? std::string(param.name, param.nameSize) : std::string();
    // Outside a running application the name is echoed, so a page can use the same link packed or
    // unpacked. Without a parameter nothing is written.
    if (!runner) {
        if (given) orvik_outputTagData(token, name.c_str());
        return 0;
    }
    if (!given) return 0;
    CharBuffer served;
    // A failed lookup is reported through the result code, the message and the return value, and
    // no text is output.
    if (!runner->ResolveOafPath(name.c_str(), served)) {
        std::string const message =
            "The file \"" + name + "\" could not be found in the OrvikApp \"" + runner->GetName() + "\"";
        orvik_setResultCode(token, kErrInvalidParam);
        orvik_setResultMessage(token, message.c_str());
        return kErrInvalidParam;
    }
    orvik_outputTagData(token, served.Data() ? served.Data() : "");
    return 0;
}

// ---- orvikapp_create

int createOafFunc(void* token, int action) {
    if (action != 1 || !token) return 0;
    // The function acts only when called as orvikapp_create, in any letter case; under another
    // name it returns 0 and does nothing.
    orvik_value_t tagName{};
    if (orvik_getTagName(token, &tagName) != 0 || !tagName.name ||
        strcasecmp(std::string(tagName.name, tagName.nameSize).c_str(), "orvikapp_create") != 0)
        return 0;
    std::string root, entry, result;
    if (!KeywordText(token, "-root", root) || !KeywordText(token, "-entry", entry) ||
        !KeywordText(token, "-result", result))
        return kErrInvalidParam;

    // The creator takes the folder in internal form with its final "/", and the main file's name.
    std::string const rootPath = Internal(Absolute(root)) + "/";
    if (rootPath.size() > static_cast<std::size_t>(kMaxPathLength)) return TooLong(token, "-root");
    // Unlike the root and the result, the entry is not made absolute, because the creator takes it
    // as a name next to the root folder.
    std::string const entryPath = Internal(entry);
    if (entryPath.size() > static_cast<std::size_t>(kMaxPathLength)) return TooLong(token, "-entry");
    std::string archive = Absolute(result);
    // The extension is added before the rights are asked about, so the check covers the file that
    // is really written: a result "/out/shop" is checked with kOAFExtension at its end.
    if (!EndsWithNoCase(archive, kOAFExtension)) archive += kOAFExtension;

    // Both refusals come before the creator exists, so nothing is packed without the rights. They
    // are output as text and the function returns 0, as it also does when the creator fails.
    if (!Allowed(token, {kSecureInspect, kSecureRead}, rootPath)) {
        orvik_outputTagDataF(token, "%d; %s", kErrNoPermission,
                             "No permission to read the application root.");
        return 0;
    }
    if (!Allowed(token, {kSecureCreate, kSecureWrite}, Internal(archive))) {
        orvik_outputTagDataF(token, "%d; %s", kErrNoPermission, "No permission to write the result file.");
        return 0;
    }
    OAFCreator creator;
    int const code = creator.CreateOAF(rootPath.c_str(), entryPath.c_str(), archive.c_str());
    if (code != 0)
        orvik_outputTagDataF(token, "%d; %s", code, creator.GetErrorText().c_str());
    else
        orvik_outputTagDataF(token, "%d", 0);
    return 0;
}

// ---- orvikapp_list

int orvikapp_list(void* token, int) {
    OAFDispatchHandler* handler = OAFDispatchHandler::gOAFDispatchHandler;
    OPExecState* state = StateOf(token);
    if (!handler || !state || !state->returnValue) return 0;
    // The names are held in a vector of their own, so building the array does not go back to the
    // dispatcher for each entry.
    std::vector<std::string> const names = handler->GetAppNames();
    Variant* result = state->returnValue;
    // The return value has to become an array before GetArray is asked for its list.
    result->SetType(kArrayType, state);
    var_list_t_* list = result->GetArray();
    if (!list) return 0;
    for (std::string const& name : names) {
        icu::UnicodeString const text = icu::UnicodeString::fromUTF8(name);
        var_ref_t_ element(NewVariant(state));
        element->SetString(text.getBuffer(), text.length());
        list->push_back(state, element);
        // The local reference is given up only after push_back, when the list has received the
        // element.
        element.Remove(state);
    }
    return 0;
}

void OAFTags::Register(TagRegistry* registry) {
    // The registrations come in two kinds: orvikapp_dump passes a factory for a tag object, the
    // other three pass the function that runs on each call.
    if (!registry) return;
    registry->RegTag("orvikapp_dump", &OAFDumper::NewOAFDumper, "", 0);
    registry->RegTag(kModule, "orvikapp_link", &oafTagFunc, kOAFTagFlags, "");
    registry->RegTag(kModule, "orvikapp_create", &createOafFunc, kOAFTagFlags, "");
    registry->RegTag(u"OrvikApp", u"orvikapp_list", &orvikapp_list, kOAFTagFlags,
                     u"Lists the names of the resident OrvikApps.");
}

}  // namespace orvik

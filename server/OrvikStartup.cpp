// Site start-up: the site session's variables, database, settings and tags, then every script of the
// start-up folder run as a request, then the site's user made anonymous and its tags frozen.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "capi/orvik_log.h"
#include "data/DataSourceRegistry.h"
#include "data/FilePolicy.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "runtime/PagePolicy.h"
#include "runtime/SessionInfo.h"
#include "server/OAFCreator.h"
#include "server/Orvik.h"
#include "server/ResponseHeaders.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char16_t kSiteIDName[] = u"__site_id__";
constexpr char16_t kSiteNameName[] = u"__site_name__";
constexpr char kPackagedAppSuffix[] = ".OrvikApp";
// Has no leading slash: the start-up path puts "/" before it, while the file loop below uses it
// bare as a name ending to leave out.
constexpr char kGlobalInitScript[] = "Startup.OrvikApp";

// Gives null for a null session and for one without input parameters, so callers test the result
// and do nothing in that case.
WebInputParams* ParamsOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

// The length test comes first, because the pointer arithmetic would otherwise start before the
// text. "a.orvikapp" has 10 characters and ".OrvikApp" has 9, so the comparison starts at index 1
// and matches despite the case.
bool EndsWithNoCase(std::string const& text, char const* tail) {
    std::size_t const n = std::strlen(tail);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// The site variable `name`, created when missing. The value is changed after the container lock is
// let go: the lock guards the map, not its values.
Variant* SiteVariable(SessionInfo* site, icu::UnicodeString const& name, bool* created = nullptr) {
    // A write lock, since the insert may change the map while other threads read it.
    StSessionWriteLock hold(site);
    var_hash_map_t_* map = site->GetVariables()->GetMap();
    auto [it, inserted] = map->insert(name);
    // Worked out before AssureVar runs: an entry that is already in the map but holds no variable
    // counts as created too, so callers give it its first value.
    if (created) *created = inserted || !it->second.Get();
    return it->second.AssureVar(nullptr);
}

// Adds the given bits in one atomic step and keeps those already set; null is ignored, so callers
// can pass empty entries.
void Freeze(Variant* value, unsigned flags) {
    if (value) value->flags.fetch_or(flags);
}

void SetResponseFile(SessionInfo* site, char const* path) {
    if (WebInputParams* params = ParamsOf(site)) params->SetResponseFile(path);
}

std::string ResultMessage(SessionInfo* site) {
    std::string out;
    if (UChar const* message = site->GetResultMessage()) icu::UnicodeString(message).toUTF8String(out);
    return out;
}

// Every tag of the site, and the map itself, frozen in type and value.
void FreezeTags(SessionInfo* site) {
    Variant* tags = site->GetTagRegistry();
    if (!tags) return;
    StSessionWriteLock hold(site);
    // The map's own frozen bits come off before its entries are visited and go back on last, all
    // under the one write lock.
    tags->flags.fetch_and(~static_cast<unsigned>(kVarFrozenType | kVarFrozenValue));
    if (var_hash_map_t_* map = tags->GetMap())
        for (auto& entry : *map) Freeze(entry.second.AssureVar(nullptr), kVarFrozenType | kVarFrozenValue);
    Freeze(tags, kVarFrozenType | kVarFrozenValue);
}

// The members of every prototype frozen, then each prototype, then the map's type.
void FreezePrototypes(SessionInfo* site) {
    bool created = false;
    Variant* prototypes = SiteVariable(site, u"__prototypes__", &created);
    // A variable that was only now created holds no prototypes; it is left unfrozen.
    if (created) return;
    Variant* map = prototypes->GetReferenceDeep();
    var_hash_map_t_* entries = map ? map->GetMap() : nullptr;
    if (!entries) return;
    // Works from the inside out: members, then the prototype that holds them. Entries without a
    // value are passed over.
    for (auto& entry : *entries) {
        Variant* prototype = entry.second.Get() ? entry.second.Get()->GetReferenceDeep() : nullptr;
        if (!prototype) continue;
        if (var_hash_map_t_* members = prototype->GetMap())
            for (auto& member : *members) Freeze(member.second.Get(), kVarFrozenType | kVarFrozenValue);
        Freeze(prototype, kVarFrozenType | kVarFrozenValue);
    }
    // Sets the type bit alone; unlike the prototypes in it, the map does not get kVarFrozenValue
    // here.
    Freeze(map, kVarFrozenType);
}

// A value and what it holds (elements, pair parts) frozen, a few levels deep.
void FreezeDeep(Variant* value, int depth) {
    // The first call passes depth 0, so depths 0 to 4 are frozen and anything deeper is left
    // alone. The limit also ends the recursion when a list contains itself.
    if (!value || depth > 4) return;
    value = value->GetReferenceDeep();
    // Elements are frozen before their container; the same holds for the two parts of a pair.
    if (var_list_t_* list = value->type == kArrayType ? value->GetArray() : nullptr)
        for (var_ref_t_& element : *list) FreezeDeep(element.Get(), depth + 1);
    if (var_pair_t_* pair = value->type == kPairType ? value->GetPair() : nullptr) {
        FreezeDeep(pair->first.Get(), depth + 1);
        FreezeDeep(pair->second.Get(), depth + 1);
    }
    Freeze(value, kVarFrozenType | kVarFrozenValue);
}

// The link lists of visitor sessions, which start-up scripts fill, are read by every request's link
// filter at once afterwards: no request may change them.
void FreezeSessionLinkLists(SessionInfo* site) {
    for (char16_t const* name : {u"_session_globalattributes", u"_session_globalignoreprefixes"}) {
        Variant* list = nullptr;
        {
            // A read lock is enough because find never inserts. A name that no start-up script has
            // set leaves the pointer null, which FreezeDeep ignores; the lock is released before
            // the freezing starts.
            StSessionReadLock hold(site);
            if (var_hash_map_t_* map = site->GetVariables()->GetMap()) {
                auto found = map->find(icu::UnicodeString(name));
                if (found != map->end()) list = found->second.Get();
            }
        }
        FreezeDeep(list, 0);
    }
}

}  // namespace

// Order matters throughout: variables and tags must exist before scripts run, and the freezing
// waits until the last script is done. An osException up to the end of the start-up application
// becomes OrvikCantRunException and stops start-up; a failure in a later file is only logged.
void Orvik::RunStartupScripts(int siteId, char const* siteName) {
    SessionInfo* site = SessionInfo::GetSiteSession(siteId);
    std::unique_ptr<CharBuffer> rootAnswer(GetNamedParam(kOrvikStartupRoot, nullptr));
    std::string const root = rootAnswer && rootAnswer->Data() ? rootAnswer->Data() : "";

    SetPageExtensionTest(&ExtensionIsPermitted);
    // The reset precedes everything that stores site variables below, so it cannot wipe them out.
    site->ResetVariables();
    Variant::InitNativeTypes(site);

    StorageManager::Instance()->CreateSiteDatabase(siteId);

    bool created = false;
    Variant* id = SiteVariable(site, kSiteIDName, &created);
    // Only a new variable is given the id and frozen; an existing one keeps its value. The site
    // name below follows the same rule.
    if (created) {
        id->SetInt64(siteId);
        Freeze(id, kVarFrozenValue);
    }
    Variant* name = SiteVariable(site, kSiteNameName, &created);
    if (created) {
        icu::UnicodeString const text = icu::UnicodeString::fromUTF8(siteName ? siteName : "");
        name->SetString(text.getBuffer(), text.length());
        Freeze(name, kVarFrozenValue);
    }

    try {
        icu::UnicodeString host;
        GetLocalHostName(host);
        // No check for a new variable here, unlike the id and name: host and address are written
        // on every run.
        Variant* hostVar = SiteVariable(site, u"__orvikservice_host__");
        hostVar->SetString(host.getBuffer(), host.length());
        Freeze(hostVar, kVarFrozenValue);
        icu::UnicodeString address;
        GetLocalHostIP(address);
        Variant* addressVar = SiteVariable(site, u"__orvikservice_ip__");
        addressVar->SetString(address.getBuffer(), address.length());
        Freeze(addressVar, kVarFrozenValue);
        for (char16_t const* converters : {u"__internal_converters__", u"__external_converters__"}) {
            Variant* map = SiteVariable(site, converters);
            map->SetType(kMapType, nullptr);
            // Freezes the type only, so the variable has to remain a map while its value bit stays
            // clear.
            Freeze(map, kVarFrozenType);
        }

        // Paired with RemoveFromRoot on both ways out: after the inner block, and in the handler
        // before it throws.
        site->SetToRoot();
        {
            StSetRoot startupRoot(site, root.c_str());
            std::string const startupApp = std::string("/") + kGlobalInitScript;
            SetResponseFile(site, startupApp.c_str());
            // Start-up code may do anything.
            OXMakeAdminSession(site);
            orvik_CAPIStaticInitPerSite();

            std::unique_ptr<CharBuffer> modules(GetNamedParam(kOrvikModuleFolder, nullptr));
            TagRegistry::SetModuleFolder(modules->Data());
            if (DataSourceRegistry* sources = GetDataSources()) sources->RegisterDataSources(siteId);
            TagRegistry registry(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
            // Tags are registered before the start-up application runs, so its code can already
            // call them.
            registry.RegisterTags();

            // A folder without a start-up application has nothing to run here.
            struct stat st {};
            if (::stat((root + startupApp).c_str(), &st) == 0) {
                orvik_log(3, "Running script: %s", startupApp.c_str());
                FormatBasedOnError(site, 0, nullptr);
            }
            SetResponseFile(site, "");
            // A result code other than 0 is logged and start-up goes on; only an exception ends
            // it. The check is made even when no start-up application was found.
            if (int const failed = site->GetResultCode(); failed != 0) {
                std::string const line = "ERROR while running global init script: " + ResultMessage(site);
                orvik_log(0, "%d %s", failed, line.c_str());
            }
        }
        site->RemoveFromRoot();
    } catch (osException const& e) {
        site->RemoveFromRoot();
        orvik_log(0, "%d %s%s", -1, "ERROR while running global init script! ", e.Message());
        throw OrvikCantRunException("ERROR in initialization script.");
    }

    std::vector<CharBuffer> entries;
    ListDir(root.c_str(), &entries);
    std::vector<std::string> names;
    // An entry without data becomes an empty name, which the skip test below drops.
    for (CharBuffer const& entry : entries) names.emplace_back(entry.Data() ? entry.Data() : "");
    // Ignores case, so "a" runs before "B"; plain byte order would put the capital first.
    std::sort(names.begin(), names.end(), [](std::string const& a, std::string const& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });

    // One start-up file as a request of the site session; a failure is logged and the next one runs.
    auto runFile = [&](std::string const& file) {
        std::string const page = "/" + file;
        try {
            site->SetToRoot();
            {
                StSetRoot startupRoot(site, root.c_str());
                SetResponseFile(site, page.c_str());
                orvik_log(3, "Running script: %s", file.c_str());
                FormatBasedOnError(site, 0, nullptr);
                if (int const failed = site->GetResultCode(); failed != 0) {
                    std::string const line =
                        "ERROR while running init script \"" + file + "\". " + ResultMessage(site);
                    orvik_log(0, "%d %s", failed, line.c_str());
                }
            }
        } catch (osException const& e) {
            std::string const line = "ERROR while running init script \"" + file + "\". " + e.Message();
            orvik_log(0, "%d %s", -1, line.c_str());
        } catch (...) {
            std::string const line = "UNKNOWN EXCEPTION while running init script \"" + file + "\".";
            orvik_log(0, "%d %s", -1, line.c_str());
        }
        // Reached after success and after either handler, since none rethrows. Clearing the code
        // and the file name keeps one file's failure from being reported against the next.
        site->SetResultCode(0);
        SetResponseFile(site, "");
        site->RemoveFromRoot();
    };
    // Testing for an empty name first makes file[0] valid here and file.back() valid in the loop
    // below. A leading "." or "-" keeps a file from running.
    auto skipped = [](std::string const& file) { return file.empty() || file[0] == '.' || file[0] == '-'; };

    // The other packaged applications in name order ("MyStartup.OrvikApp" counts as the start-up
    // application's name and never runs), then the scripts: every other file but folders.
    for (std::string const& file : names)
        if (!skipped(file) && EndsWithNoCase(file, kPackagedAppSuffix) &&
            !EndsWithNoCase(file, kGlobalInitScript))
            runFile(file);
    // "Startup.OrvikApp" runs in neither loop: the first excludes it by name, this one by suffix.
    for (std::string const& file : names)
        if (!skipped(file) && file.back() != '/' && !EndsWithNoCase(file, kPackagedAppSuffix)) runFile(file);

    // Requests start from the anonymous user; each decides its own.
    site->GetOwnUser().Clear();
    // Undoes the administrator rights given for the start-up code; name and password are replaced
    // before OXRequestSetup runs, so that it works with the anonymous user.
    if (WebInputParams* params = ParamsOf(site)) {
        params->SetUserName("ANONYMOUS");
        params->SetPassword("");
    }
    site->SetToRoot();
    OXRequestSetup(site, false, true);
    site->RemoveFromRoot();

    // Must follow the last script, because scripts may still add tags and fill the link lists
    // until then.
    FreezeTags(site);
    FreezeSessionLinkLists(site);
    {
        Variant* tags = SiteVariable(site, u"__tags__");
        // A reference to the registry's map, not a copy, so scripts reading this variable see the
        // frozen tags themselves.
        tags->SetReference(site->GetTagRegistry());
    }
    FreezePrototypes(site);
}

}  // namespace orvik

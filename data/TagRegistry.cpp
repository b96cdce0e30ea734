#include "data/TagRegistry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "foundation/osLogHook.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfoMaps.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr char kSelectTagSQL[] =
    "SELECT id,enabled FROM orvik_internal.security_tags WHERE id_site=%d AND name='%s'";
constexpr char kInsertTagSQL[] = "INSERT INTO orvik_internal.security_tags (id_site,name) VALUES (%d,'%s')";
constexpr char kSelectRightsSQL[] =
    "SELECT id_group,allow_exec FROM orvik_internal.security_group_tag_map WHERE id_tag=%d";
constexpr char kInsertRightSQL[] =
    "INSERT INTO orvik_internal.security_group_tag_map (id_group,id_tag) VALUES (%d,%d)";
// ">=": a right changed in the same second as the last read is read again rather than missed.
constexpr char kChangedTagsSQL[] =
    "SELECT DISTINCT name FROM orvik_internal.security_tags LEFT JOIN orvik_internal.security_group_tag_map "
    "ON "
    "orvik_internal.security_tags.id=orvik_internal.security_group_tag_map.id_tag WHERE "
    "orvik_internal.security_group_tag_map.modified >= '%s' or orvik_internal.security_tags.modified >= '%s'";

constexpr char kSiteTagsSQL[] = "SELECT id,enabled,name FROM orvik_internal.security_tags WHERE id_site=%d";
constexpr char kSiteRightsSQL[] =
    "SELECT id_tag,id_group,allow_exec FROM orvik_internal.security_group_tag_map WHERE id_tag IN (SELECT id "
    "FROM orvik_internal.security_tags WHERE id_site=%d)";

constexpr int kMaxNameBytes = 255;  // the width of security_tags.name

icu::UnicodeString const kSiteIDName(u"__site_id__");
icu::UnicodeString const kSyncTimestampName(u"__sync_timestamp__");

std::atomic<unsigned long> gRegistrations{0};

// The object `factory` made for `name` in the maps of `site`, made at the first ask. A site started
// again in the same process registers its tags again, and a replaced tag object is never destroyed
// (copies of its code may still call it): an object made at every start would stay for good. Site
// sessions live for the process, so the key is never another site's; maps that are no site's (a
// context's, which goes, and whose room a later map may take) keep nothing: `site` null makes the
// object afresh, as every registration did.
template <typename Made>
Made* MadeOnce(SessionInfo const* site, Made* (*factory)(), std::string name) {
    if (!site) return factory();
    using Makers = std::vector<std::pair<Made* (*)(), Made*>>;
    // Recursive: a factory is module code and may register a tag of its own through a factory form.
    static std::recursive_mutex lock;
    // Guarded by lock; never freed, as what it holds lives for the process.
    static auto* made = new std::map<std::pair<SessionInfo const*, std::string>, Makers>;
    std::lock_guard<std::recursive_mutex> hold(lock);
    Makers& makers = (*made)[{site, std::move(name)}];
    for (auto const& [maker, object] : makers)
        if (maker == factory) return object;
    Made* const object = factory();
    if (object) {
        makers.emplace_back(factory, object);
        // The object's code lives in the factory's module: counted as a registration, so a module
        // that made one is never unloaded under this table, even when it registered nothing else.
        gRegistrations.fetch_add(1);
    }
    return object;
}

// Rows of one statement, freed with it.
struct Rows {
    StorageRows rows;
    Rows() = default;
    Rows(Rows&& other) noexcept : rows(std::move(other.rows)) { other.rows.clear(); }
    Rows& operator=(Rows&& other) noexcept {
        StorageManager::KillRows(rows);
        rows = std::move(other.rows);
        other.rows.clear();
        return *this;
    }
    Rows(Rows const&) = delete;
    Rows& operator=(Rows const&) = delete;
    ~Rows() { StorageManager::KillRows(rows); }
};

Rows Select(std::string const& sql) {
    Rows result;
    if (StorageManager::Instance()->Execute(sql.c_str(), &result.rows, nullptr) != 0)
        StorageManager::KillRows(result.rows);
    return result;
}

long long AsNumber(CharBuffer const* text) {
    return text && text->Data() ? std::strtoll(text->Data(), nullptr, 10) : 0;
}

bool IsYes(CharBuffer const* text) {
    return text && text->Length() > 0 && text->Data()[0] == 'Y';
}

icu::UnicodeString FromUTF8(char const* text) {
    return icu::UnicodeString::fromUTF8(text ? text : "");
}

// The site id of registrations: "__site_id__" of the site session, made when missing.
int SiteIDOf(SessionInfo* site) {
    if (!site) return 0;
    {
        StSessionReadLock hold(site);
        if (var_ref_t_* found = MapFind(site->GetVariables(), kSiteIDName))
            if (found->Get()) return static_cast<int>(found->Get()->GetInt64());
    }
    StSessionWriteLock hold(site);
    var_ref_t_* entry = MapFindOrInsert(site->GetVariables(), kSiteIDName);
    if (!entry) return 0;
    return static_cast<int>(entry->AssureVar(nullptr)->GetInt64());
}

// A registration held by an open batch, with what the registry that took it writes into.
struct HeldRegistration {
    Variant* tagMap;
    SessionInfo* owner;
    int site;
    std::string utf8;
    std::string escaped;
    icu::UnicodeString name;
    SubstitutionTag* tag;
    TagRegistry::TagFunction function;
    icu::UnicodeString text;
    int flags;
};

struct HeldBatch {
    std::vector<HeldRegistration> held;
    int depth = 0;
};

thread_local HeldBatch* tBatch = nullptr;

// The key under which the name column's collation (latin1_swedish_ci) compares an ASCII name: letters
// without case, trailing spaces ignored. Empty for a name with other bytes, which the batch leaves alone.
std::string ColumnKey(std::string const& text) {
    std::string key;
    key.reserve(text.size());
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || byte == 0) return {};
        key += static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte);
    }
    while (!key.empty() && key.back() == ' ') key.pop_back();
    return key.empty() ? std::string(1, ' ') : key;
}

struct SecurityRow {
    std::uint32_t id;
    bool enabled;
};

// The site's rows by column key; false when a stored name is not ASCII or two compare equal, where only
// the one-by-one look-ups answer as they would.
bool SiteRows(int site, std::unordered_map<std::string, SecurityRow>* rows) {
    rows->clear();
    bool clean = true;
    Rows all = Select(StorageFormat(kSiteTagsSQL, site));
    for (StorageRow const& r : all.rows) {
        std::string const key =
            ColumnKey(r[2] && r[2]->Data() ? std::string(r[2]->Data(), r[2]->Length()) : "");
        clean =
            clean && !key.empty() &&
            rows->emplace(key, SecurityRow{static_cast<std::uint32_t>(AsNumber(r[0])), IsYes(r[1])}).second;
    }
    return clean;
}

}  // namespace

unsigned long TagRegistry::RegistrationCount() {
    return gRegistrations.load();
}

TagRegistry::TagRegistry(Variant* tagMap, CommandTagMap* commandMap, SessionInfo* owner)
    : fTagMap(tagMap), fCommandMap(commandMap), fOwner(owner) {}

// Without an owner an entry is written under no lock. No such write meets a request: every registry
// of the server names the site session (its start-up, a module's registrations, their batches), and the
// one a security refresh makes without one (OXFlushCaches) takes the site that holds the map as its
// owner in RefreshSecurity before it writes. Only maps no request reads are written so: the tests'.
SessionInfo* TagRegistry::LockOwner(SessionInfo* fallback) const {
    if (fOwner) return fOwner;
    return fallback && fallback->GetTagRegistry() == fTagMap ? fallback : nullptr;
}

SessionInfo const* TagRegistry::KeptFor() const {
    return fOwner && fOwner->IsSiteSession() ? fOwner : nullptr;
}

Variant* TagRegistry::EntryFor(icu::UnicodeString const& name, var_ref_t_& former) {
    var_ref_t_* entry = MapFindOrInsert(fTagMap, name);
    if (!entry) return nullptr;
    Variant* value = entry->AssureVar(nullptr);
    // A site's tags are frozen once it has started: a later registration of the name leaves the tag.
    if (value->flags.load() & kVarFrozenValue) {
        std::string utf8;
        osLogMessage(1, "The tag \"%s\" is frozen: its registration after start-up is ignored",
                     name.toUTF8String(utf8).c_str());
        return nullptr;
    }
    var_code_t_ const* registered = value->type == kCodeType ? value->GetCode() : nullptr;
    if (registered && registered->kind != var_code_t_::kNone) {
        var_ref_t_ fresh(Variant::_New());
        fresh->OpAssign(nullptr, *value);
        fresh->flags.fetch_or(value->flags.load() & (kVarFrozenType | kVarFrozenValue));
        former = *entry;
        *entry = fresh;
        value = entry->Get();
    }
    if (value->type != kCodeType) value->SetType(kCodeType, nullptr);
    value->flags.fetch_or(kVarFrozenType);
    return value->type == kCodeType ? value : nullptr;
}

void TagRegistry::RegisterSecured(icu::UnicodeString const& name, SubstitutionTag* tag, TagFunction function,
                                  icu::UnicodeString const& text, int flags) {
    if (!fTagMap) return;
    std::string utf8;
    name.toUTF8String(utf8);
    if (utf8.size() > static_cast<std::size_t>(kMaxNameBytes)) return;
    int const site = SiteIDOf(SessionInfo::GetSiteSession(-1));
    CharBuffer escaped(utf8.c_str(), static_cast<int>(utf8.size()));
    StorageManager::Instance()->EncodeData(escaped);
    if (tBatch) {
        tBatch->held.push_back(HeldRegistration{fTagMap, fOwner, site, utf8,
                                                escaped.Data() ? escaped.Data() : "", name, tag, function,
                                                text, flags});
        return;
    }

    std::string const select = StorageFormat(kSelectTagSQL, site, escaped.Data());
    Rows row = Select(select);
    bool created = false;
    if (row.rows.empty()) {
        StorageManager::Instance()->Execute(StorageFormat(kInsertTagSQL, site, escaped.Data()).c_str(),
                                            nullptr, nullptr);
        row = Select(select);
        created = true;
    }
    if (row.rows.empty()) return;
    auto const id = static_cast<std::uint32_t>(AsNumber(row.rows[0][0]));
    bool const enabled = IsYes(row.rows[0][1]);

    std::vector<var_code_t_::ExecutePermission> rights;
    Rows granted = Select(StorageFormat(kSelectRightsSQL, static_cast<int>(id)));
    for (StorageRow const& r : granted.rows)
        rights.emplace_back(static_cast<std::uint32_t>(AsNumber(r[0])), IsYes(r[1]));
    // Every user may run a tag the site has never seen. A tag whose rights were all taken away later
    // stays without them.
    if (rights.empty() && created) {
        std::uint32_t const anyUser = OXGetAnyUserGroupID(nullptr);
        StorageManager::Instance()->Execute(
            StorageFormat(kInsertRightSQL, static_cast<int>(anyUser), static_cast<int>(id)).c_str(), nullptr,
            nullptr);
        rights.emplace_back(anyUser, true);
    }
    StoreSecured(name, tag, function, text, flags, id, enabled, std::move(rights));
}

void TagRegistry::StoreSecured(icu::UnicodeString const& name, SubstitutionTag* tag, TagFunction function,
                               icu::UnicodeString const& text, int flags, std::uint32_t id, bool enabled,
                               std::vector<var_code_t_::ExecutePermission> rights) {
    var_ref_t_ former;
    StSessionWriteLock hold(LockOwner(nullptr));
    Variant* value = EntryFor(name, former);
    if (!value) return;
    var_code_t_* code = value->GetCode();
    code->description = text;
    if (tag)
        code->SetCode(tag);
    else
        code->SetCode(function);
    code->securityId = id;
    code->enabled = enabled;
    code->executePermissions = std::move(rights);
    if (flags & kTagRegContainer)
        code->flags |= var_code_t_::kCodeContainer;
    else if (flags & kTagRegLooping)
        code->flags |= var_code_t_::kCodeLooping;
    if (flags & kTagRegTypeInit) {
        code->flags |= var_code_t_::kCodeTypeConstructor;
        if (std::find(code->typeChain.begin(), code->typeChain.end(), name) == code->typeChain.end())
            code->typeChain.push_back(name);
    }
    if (flags & kTagRegAsync) code->flags |= var_code_t_::kCodeAsync;
    if (flags & kTagRegPassed20) code->flags |= var_code_t_::kCodeRegistered20;
    gRegistrations.fetch_add(1);
}

void TagRegistry::RegTag(UChar const* name, SubstitutionTag* tag, UChar const* module, int flags) {
    if (!name) return;
    RegisterSecured(icu::UnicodeString(name), tag, nullptr, icu::UnicodeString(module ? module : u""), flags);
}

void TagRegistry::RegTag(UChar const* name, SubstitutionTag* (*factory)(), UChar const* module, int flags) {
    if (!factory) return;
    std::string utf8;
    if (name) icu::UnicodeString(name).toUTF8String(utf8);
    RegTag(name, MadeOnce(KeptFor(), factory, std::move(utf8)), module, flags);
}

void TagRegistry::RegTag(char const* name, SubstitutionTag* (*factory)(), char const* module, int flags) {
    if (!name || !factory) return;
    icu::UnicodeString const n = FromUTF8(name);
    icu::UnicodeString const m = FromUTF8(module);
    RegisterSecured(n, MadeOnce(KeptFor(), factory, name), nullptr, m, flags);
}

void TagRegistry::RegTag(UChar const*, UChar const* name, TagFunction function, int flags,
                         UChar const* description) {
    if (!name) return;
    RegisterSecured(icu::UnicodeString(name), nullptr, function,
                    icu::UnicodeString(description ? description : u""), flags);
}

void TagRegistry::RegTag(char const*, char const* name, TagFunction function, int flags,
                         char const* description) {
    if (!name) return;
    RegisterSecured(FromUTF8(name), nullptr, function, FromUTF8(description), flags);
}

void TagRegistry::RegTag(char const* name, CommandTag* (*factory)(), char const*) {
    if (!name || !factory || !fCommandMap) return;
    CommandTag* tag = MadeOnce(KeptFor(), factory, name);
    StSessionWriteLock hold(LockOwner(nullptr));
    (*fCommandMap)[CharBuffer(name, -1)] = tag;
    gRegistrations.fetch_add(1);
}

void TagRegistry::RegTagII(char const* name, SubstitutionTag* tag, char const* module, int) {
    if (!name || !fTagMap) return;
    if (tBatch) Batch().Flush();  // held entries come first, as registered
    var_ref_t_ former;
    StSessionWriteLock hold(LockOwner(nullptr));
    Variant* value = EntryFor(FromUTF8(name), former);
    if (!value) return;
    var_code_t_* code = value->GetCode();
    code->description = FromUTF8(module);
    code->SetCode(tag);
    code->securityId = 0;
    code->enabled = true;
    gRegistrations.fetch_add(1);
}

TagRegistry::Batch::Batch() {
    if (!tBatch) tBatch = new HeldBatch();
    ++tBatch->depth;
}

TagRegistry::Batch::~Batch() {
    try {
        Flush();
    } catch (...) {
    }
    if (--tBatch->depth == 0) {
        delete tBatch;
        tBatch = nullptr;
    }
}

void TagRegistry::Batch::Flush() {
    std::vector<HeldRegistration> held = std::move(tBatch->held);
    tBatch->held.clear();
    if (held.empty()) return;
    HeldBatch* const open = tBatch;
    tBatch = nullptr;  // what runs below registers one by one
    struct Reopen {
        HeldBatch* batch;
        ~Reopen() { tBatch = batch; }
    } reopen{open};

    auto oneByOne = [&held](std::size_t from) {
        for (std::size_t i = from; i < held.size(); ++i) {
            HeldRegistration& h = held[i];
            TagRegistry(h.tagMap, nullptr, h.owner)
                .RegisterSecured(h.name, h.tag, h.function, h.text, h.flags);
        }
    };
    int const site = held.front().site;
    std::vector<std::string> keys;
    for (HeldRegistration const& h : held) {
        keys.push_back(ColumnKey(h.utf8));
        if (keys.back().empty() || h.site != site) return oneByOne(0);
    }
    std::unordered_map<std::string, SecurityRow> rows;
    if (!SiteRows(site, &rows)) return oneByOne(0);

    // The names the site has never seen, each once, in the order registered: one row each, then the right
    // of every user unless the new row already has rights.
    std::vector<std::size_t> created;
    std::unordered_set<std::string> creating;
    std::string values;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (rows.count(keys[i]) || !creating.insert(keys[i]).second) continue;
        created.push_back(i);
        values += StorageFormat("%s(%d,'%s')", values.empty() ? "" : ",", site, held[i].escaped.c_str());
    }
    if (!created.empty()) {
        StorageManager::Instance()->Execute(
            ("INSERT INTO orvik_internal.security_tags (id_site,name) VALUES " + values).c_str(), nullptr,
            nullptr);
        SiteRows(site, &rows);
    }
    std::unordered_map<std::uint32_t, std::vector<var_code_t_::ExecutePermission>> rights;
    Rows granted = Select(StorageFormat(kSiteRightsSQL, site));
    for (StorageRow const& r : granted.rows)
        rights[static_cast<std::uint32_t>(AsNumber(r[0]))].emplace_back(
            static_cast<std::uint32_t>(AsNumber(r[1])), IsYes(r[2]));
    std::string grants;
    std::uint32_t anyUser = 0;
    for (std::size_t i : created) {
        auto const row = rows.find(keys[i]);
        if (row == rows.end()) continue;
        auto& list = rights[row->second.id];
        if (!list.empty()) continue;
        if (grants.empty()) anyUser = OXGetAnyUserGroupID(nullptr);
        grants += StorageFormat("%s(%d,%d)", grants.empty() ? "" : ",", static_cast<int>(anyUser),
                                static_cast<int>(row->second.id));
        list.emplace_back(anyUser, true);
    }
    if (!grants.empty())
        StorageManager::Instance()->Execute(
            ("INSERT INTO orvik_internal.security_group_tag_map (id_group,id_tag) VALUES " + grants).c_str(),
            nullptr, nullptr);

    for (std::size_t i = 0; i < held.size(); ++i) {
        auto const row = rows.find(keys[i]);
        if (row == rows.end()) continue;  // its row could not be made
        HeldRegistration& h = held[i];
        auto const found = rights.find(row->second.id);
        TagRegistry(h.tagMap, nullptr, h.owner)
            .StoreSecured(
                h.name, h.tag, h.function, h.text, h.flags, row->second.id, row->second.enabled,
                found == rights.end() ? std::vector<var_code_t_::ExecutePermission>{} : found->second);
    }
}

void TagRegistry::RefreshSecurity(SessionInfo* session) {
    if (!fTagMap) return;
    SiteIDOf(SessionInfo::GetSiteSession(-1));
    SessionInfo* owner = LockOwner(session);
    if (!fOwner && owner) fOwner = owner;

    std::string stamp;
    bool mapFrozen;
    {
        StSessionWriteLock hold(owner);
        mapFrozen = (fTagMap->flags.load() & kVarFrozenValue) != 0;
        fTagMap->flags.fetch_and(~(kVarFrozenType | kVarFrozenValue));
        var_ref_t_* found = MapFind(fTagMap, kSyncTimestampName);
        if (found && found->Get()) {
            Variant* value = found->Get();
            value->flags.fetch_and(~(kVarFrozenType | kVarFrozenValue));
            if (icu::UnicodeString const* text = value->GetStringT(nullptr)) text->toUTF8String(stamp);
        }
    }
    if (!stamp.empty()) {
        CharBuffer escaped(stamp.c_str(), static_cast<int>(stamp.size()));
        StorageManager::Instance()->EncodeData(escaped);
        Rows changed = Select(StorageFormat(kChangedTagsSQL, escaped.Data(), escaped.Data()));
        for (StorageRow const& row : changed.rows) {
            icu::UnicodeString const name = FromUTF8(row[0]->Data());
            SubstitutionTag* tag = nullptr;
            TagFunction function = nullptr;
            icu::UnicodeString text;
            bool entryFrozen = false;
            Variant* value = nullptr;
            {
                StSessionWriteLock hold(owner);
                var_ref_t_* found = MapFind(fTagMap, name);
                if (!found || !(value = found->Get())) continue;
                entryFrozen = (value->flags.load() & kVarFrozenValue) != 0;
                value->flags.fetch_and(~(kVarFrozenType | kVarFrozenValue));
                if (var_code_t_ const* code = value->GetCode()) {
                    tag = code->GetSubstitutionTag();
                    function = code->GetFunction();
                    text = code->description;
                }
            }
            if (tag)
                RegisterSecured(name, tag, nullptr, text, 0);
            else if (function)
                RegisterSecured(name, nullptr, function, text, 0);
            if (entryFrozen) {
                // The registration put a new value under the name.
                StSessionWriteLock hold(owner);
                var_ref_t_* found = MapFind(fTagMap, name);
                if (found && found->Get()) found->Get()->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
            }
        }
        if (!changed.rows.empty()) StoreSyncTimestamp();
    }
    if (mapFrozen) {
        StSessionWriteLock hold(owner);
        fTagMap->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
    }
}

void TagRegistry::StoreSyncTimestamp() {
    Rows now = Select("SELECT NOW()");
    if (now.rows.empty()) return;
    icu::UnicodeString const text = FromUTF8(now.rows[0][0]->Data());
    StSessionWriteLock hold(LockOwner(nullptr));
    var_ref_t_* entry = MapFindOrInsert(fTagMap, kSyncTimestampName);
    if (!entry) return;
    Variant* value = entry->AssureVar(nullptr);
    value->flags.fetch_and(~(kVarFrozenType | kVarFrozenValue));
    value->SetString(text.getBuffer(), text.length());
}

}  // namespace orvik

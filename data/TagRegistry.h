// The front end through which built-in tag groups, tag modules and the module interface register
// tags: substitution tags and tag functions go into a tag map as code values, with their security
// rows in the internal database (one row per site and tag name, created when missing, and the group
// rights of that row); command tags go into a command-tag map.
//
// Threads: registration runs at site start-up, when a module registers, and in a security refresh.
// Requests may read the same site map meanwhile, so each entry is written under the owning site
// session's container lock (given to the constructor, or the session given to RefreshSecurity); no
// lock is held while statements run. Statements go through the storage manager.
#pragma once

#include <unicode/umachine.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/SessionInfo.h"
#include "value/var_code_t_.h"

namespace orvik {

class CommandTag;
class SubstitutionTag;
class Variant;
class osFile;

// Registration flags.
enum TagRegFlags : int {
    kTagRegTypeInit = 0x1,  // the tag creates values of the type of its name
    kTagRegPassed2 = 0x2,   // given by some built-in registrations; not read
    kTagRegAsync = 0x4,
    kTagRegContainer = 0x8,
    kTagRegPassed20 = 0x20,  // handed on to the code value
    kTagRegPassed40 = 0x40,  // given by some built-in registrations; not read
    kTagRegLooping = 0x100,  // looping container; only when 0x8 is not given
};

class TagRegistry {
public:
    using TagFunction = int (*)(void* token, int action);

    // Neither map is owned. `owner`, when given, is the session whose containers the maps are; its
    // container lock is held while an entry is written.
    TagRegistry(Variant* tagMap, CommandTagMap* commandMap, SessionInfo* owner = nullptr);

    // A tag object with its security rows. A name never seen on the site gets its row and the right
    // of every user to run it; later registrations read the rows as they are. Names longer than the
    // name column (255 bytes of UTF-8) are not registered.
    void RegTag(UChar const* name, SubstitutionTag* tag, UChar const* module, int flags);
    // The factory forms make one object per name, factory and site for the process: a site that
    // starts again gets the objects of its earlier start. Maps whose owner is no site session get a
    // new object at every registration.
    void RegTag(UChar const* name, SubstitutionTag* (*factory)(), UChar const* module, int flags);
    void RegTag(char const* name, SubstitutionTag* (*factory)(), char const* module, int flags);
    // A tag function with its security rows; the code value's text is the description. `module` is
    // not used.
    void RegTag(UChar const* module, UChar const* name, TagFunction function, int flags,
                UChar const* description);
    void RegTag(char const* module, char const* name, TagFunction function, int flags,
                char const* description);
    // A command tag: one instance made (or the one made before, as above) and kept under the name (a
    // previous one is not destroyed).
    // Nothing without a command map.
    void RegTag(char const* name, CommandTag* (*factory)(), char const* module);
    // A tag object without security rows (security id 0, enabled).
    void RegTagII(char const* name, SubstitutionTag* tag, char const* module, int flags);

    // While one is open, the registrations with security rows made on this thread are held and written
    // when it is flushed (at the latest when it goes): a few statements for all of them instead of several
    // per tag, with the rows and entries that registering them one by one makes. For the built-in tags.
    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(Batch const&) = delete;
        Batch& operator=(Batch const&) = delete;
        void Flush();
    };

    // Registers again the tags whose security rows changed since the last read ("__sync_timestamp__"
    // in the tag map) and moves that time on. `session` owns the maps.
    void RefreshSecurity(SessionInfo* session);

    // Fills the site's maps: the built-in tags, then every module of the module folder; then stores
    // the time of this security read. Throws osException -9954 after the built-in tags when no module
    // folder is set.
    void RegisterTags();
    // Loads one module file and calls its entry ("RegisterOrvikTags", else "registerOrvikModule",
    // looked up in the module's own handle and taken only when the module file itself defines it). True when
    // it was loaded and accepted; it then stays loaded for the life of the process.
    bool LoadTagModule(osFile& file);

    // The module folder (created when missing); none until set.
    static void SetModuleFolder(char const* folder);
    // The folder as set; false when none is set.
    static bool GetModuleFolder(std::string* folder);
    // Makes the module folder `folder` when missing (0750: whoever may write there runs code in the
    // server) and answers its full path with a final "/".
    static std::string OpenModuleFolder(std::string folder);

    char const* GetCurrentModule() const { return fCurrentModule; }

private:
    // The code value under `name` in the tag map (found or made, type 'code', type frozen), to be
    // written by a registration. A tag registered before may be running on other threads, which read
    // its code without the lock: a copy takes the entry's place and `former` gets the value it
    // replaces, to be let go once the lock is. Caller holds the owner's write lock.
    Variant* EntryFor(icu::UnicodeString const& name, var_ref_t_& former);
    // The registration with security rows shared by tag objects and functions.
    void RegisterSecured(icu::UnicodeString const& name, SubstitutionTag* tag, TagFunction function,
                         icu::UnicodeString const& text, int flags);
    // The entry of a registration whose security row is `id`, `enabled`, with `rights`.
    void StoreSecured(icu::UnicodeString const& name, SubstitutionTag* tag, TagFunction function,
                      icu::UnicodeString const& text, int flags, std::uint32_t id, bool enabled,
                      std::vector<var_code_t_::ExecutePermission> rights);
    SessionInfo* LockOwner(SessionInfo* fallback) const;
    // The site whose objects the factory forms give: the owner when it is a site session, else none.
    SessionInfo const* KeptFor() const;
    // "__sync_timestamp__" in the tag map := the database's current time.
    void StoreSyncTimestamp();
    // Registrations made so far in the process (by any registry).
    static unsigned long RegistrationCount();

    Variant* fTagMap;
    CommandTagMap* fCommandMap;
    char const* fCurrentModule = nullptr;  // file name of the module being loaded
    SessionInfo* fOwner;
};

// The built-in tags that are no members of a type (types/BuiltInNonMembers.cpp), registered through
// the module interface into the site being started; RegisterTags registers them before the master list.
void InitBuiltInNonMembers();

}  // namespace orvik

// The master list of built-in tags, defined by the tag libraries: registers every built-in command
// and substitution tag through the registry; answers 1. Exported under this plain name, the name of
// a tag module's own entry, which is why module entries are looked up in the module alone.
extern "C" int RegisterOrvikTags(orvik::TagRegistry* registry);

// Start-up registration of a site's tags: the built-in master list, then the tag modules of the
// module folder.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osDirectoryIterator.h"
#include "foundation/osError.h"
#include "foundation/osFile.h"
#include "foundation/osLogHook.h"
#include "foundation/osPath.h"

namespace orvik {

namespace {

osCriticalSection gModuleFolderLock;  // guards gModuleFolder
std::unique_ptr<std::string> gModuleFolder;

using ModuleEntry = int (*)(TagRegistry*);
using OldModuleEntry = void (*)();

// The two console lines of a module, with its file name in place of the caret.
void LogModuleLine(char const* text, std::string const& name) {
    std::string line = text;
    std::size_t const caret = line.find('^');
    if (caret != std::string::npos) line.replace(caret, 1, name);
    line += '\r';
    osLogMessage(3, "%s", line.c_str());
}

// The entry `name` of the module loaded as `library`, or null. The program exports an entry of the
// same name (the master list), so a symbol found elsewhere than in the module file itself is no entry
// of the module's.
void* OwnEntry(void* library, char const* name) {
    void* symbol = ::dlsym(library, name);
    if (!symbol) return nullptr;
    Dl_info info;
    struct link_map* where = nullptr;
    if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&where), RTLD_DL_LINKMAP) == 0 || !where)
        return nullptr;
    struct link_map* own = nullptr;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || !own) return nullptr;
    return where == own ? symbol : nullptr;
}

}  // namespace

void TagRegistry::SetModuleFolder(char const* folder) {
    osCriticalSectionGuard guard(gModuleFolderLock);
    if (folder)
        gModuleFolder = std::make_unique<std::string>(folder);
    else
        gModuleFolder.reset();
}

std::string TagRegistry::OpenModuleFolder(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    // An existing folder keeps its mode.
    std::string platform(folder.size() + 1, '\0');
    osGetPlatformSpecificPath(folder.c_str(), platform.data());
    platform.resize(std::strlen(platform.c_str()));
    while (platform.size() > 1 && platform.back() == '/') platform.pop_back();
    ::mkdir(platform.c_str(), 0750);
    osFile directory(folder.c_str(), kFileTypeDirectory, kOpenOrCreate);
    if (directory.IsValid() && directory.Exists()) folder = directory.GetFullPath();
    return folder;
}

bool TagRegistry::GetModuleFolder(std::string* folder) {
    osCriticalSectionGuard guard(gModuleFolderLock);
    if (!gModuleFolder) return false;
    if (folder) *folder = *gModuleFolder;
    return true;
}

void TagRegistry::RegisterTags() {
    std::unique_ptr<std::string> folder;
    {
        osCriticalSectionGuard guard(gModuleFolderLock);
        if (gModuleFolder) folder = std::make_unique<std::string>(*gModuleFolder);
    }
    {
        Batch builtIn;
        InitBuiltInNonMembers();
        ::RegisterOrvikTags(this);
        builtIn.Flush();
    }
    if (!folder) throw osException("Tried to use NULL auto pointer.", kErrNilPointer);

    *folder = OpenModuleFolder(*folder);

    osDirectoryIterator walk(folder->c_str(), false, true, true);
    osFile entry;
    while (walk.GetNextFile(entry)) {
        if (!entry.IsValid()) continue;
        fCurrentModule = entry.GetFilename();
        LoadTagModule(entry);
    }
    fCurrentModule = nullptr;
    StoreSyncTimestamp();
}

bool TagRegistry::LoadTagModule(osFile& file) {
    char const* fileName = file.GetFilename();
    if (!fileName || fileName[0] == '-') return false;
    std::string const walked = file.GetFullPath();
    CharBuffer path(walked.c_str(), static_cast<int>(walked.size()));
    if (path.EndsWith(".class") || path.EndsWith(".jar")) return false;
    std::string name = fileName;
    if (!name.empty() && name.back() == '/') name.pop_back();
    CharBuffer nameText(name.c_str(), static_cast<int>(name.size()));

    // Local symbols: what one module defines never binds another module's calls.
    void* library = ::dlopen(walked.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        char const* error = ::dlerror();
        if (nameText.EndsWith("so")) osLogMessage(3, "Error from dlopen: %s", error ? error : "");
        return false;
    }
    LogModuleLine("Loading \"^\" module...", name);

    unsigned long const before = RegistrationCount();
    bool accepted = false;
    // Entries are looked up in the module's own handle only, never in the program or other modules.
    if (auto entry = reinterpret_cast<ModuleEntry>(OwnEntry(library, "RegisterOrvikTags"))) {
        try {
            accepted = entry(this) != 0;
        } catch (...) {
            accepted = false;
        }
    } else if (auto old = reinterpret_cast<OldModuleEntry>(OwnEntry(library, "registerOrvikModule"))) {
        try {
            old();
            accepted = true;
        } catch (...) {
            accepted = false;
        }
    }
    if (!accepted) {
        // A module that registered something before it failed stays mapped: its tags point into it.
        if (RegistrationCount() == before) ::dlclose(library);
        return false;
    }
    LogModuleLine("Module \"^\" loaded successfully.", name);
    return true;
}

}  // namespace orvik

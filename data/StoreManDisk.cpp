// The disk store: one file per "local^" key in the preference folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "data/StorageManImp.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"

namespace orvik {

namespace {

// Keeps a value as a file directly under a configurable folder and reads, replaces, maps or
// removes it by key. PathOf checks the key and builds the path before the other calls touch a
// file. A write fills a temporary file and renames it over the old one, so an open of the path
// finds the old value or the new one, whole. A block from GetDataPtr stays in a table until
// ReleaseDataPtr is called with the same key. Folder name, files and table each have their own
// lock.
struct MappedBlock {
    int fd;
    void* address;
    unsigned int length;
};

osCriticalSection gMemMapLock;                              // guards gMemMap
std::map<CharBuffer, MappedBlock, StorageKeyLess> gMemMap;  // blocks handed out, by key
osCriticalSection sFileLock;                                // guards the files of this store
osCriticalSection gFolderLock;                              // guards gFolder
std::string gFolder = "/etc/orvik/prefs";

// A value is written to a file of this name (the prefix and mkostemp's six characters) first.
constexpr char kTemporaryPrefix[] = ".store-";

// The length must match exactly: the prefix has 7 characters, so a match has 13. ".store-a1B2c3"
// passes, ".store-backup1" does not.
bool IsTemporaryName(char const* name) {
    std::size_t const prefix = sizeof kTemporaryPrefix - 1;
    if (std::strncmp(name, kTemporaryPrefix, prefix) != 0 || std::strlen(name) != prefix + 6) return false;
    for (char const* c = name + prefix; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c))) return false;
    return true;
}

// Keys are at most as wide as the database's key column, in either store.
constexpr std::size_t kMaxKeyLength = 255;

// Returns a copy, so a caller can go on using the name after the lock is released, even if
// SetFolder changes it meanwhile.
std::string Folder() {
    osCriticalSectionGuard guard(gFolderLock);
    return gFolder;
}

}  // namespace

// Trailing slashes go because PathOf adds its own: "/srv/p//" becomes "/srv/p", while a lone "/"
// stays.
void StoreManDisk::SetFolder(char const* folder) {
    osCriticalSectionGuard guard(gFolderLock);
    gFolder = folder ? folder : "";
    while (gFolder.size() > 1 && gFolder.back() == '/') gFolder.pop_back();
}

// Leaves path untouched when it returns false.
bool StoreManDisk::PathOf(char const* key, std::string& path) {
    if (!key) return false;
    std::size_t const length = std::strlen(key);
    if (length == 0 || length > kMaxKeyLength) return false;
    // Without separators or ".." the file can only lie directly in the folder; this also refuses a
    // harmless "a..b".
    if (std::strchr(key, '/') || std::strchr(key, '\\') || std::strstr(key, "..")) return false;
    path = Folder() + "/" + key;
    return true;
}

// Ignores its arguments and uses the call to sweep up temporary files. A folder that can't be
// opened is no error.
int StoreManDisk::SetStorageLogin(char const*, char const*, char const*) {
    std::string const folder = Folder();
    osCriticalSectionGuard guard(sFileLock);  // no write of this process is halfway meanwhile
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent const* entry = ::readdir(dir)) {
        if (!IsTemporaryName(entry->d_name)) continue;
        struct stat st;
        // Links are not followed, so a symbolic link fails the regular-file test and stays, as do
        // files of other users.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    if (removed > 0)
        osLogMessage(
            1, "StorageManager removed %d temporary files that interrupted preference writes left in %s",
            removed, folder.c_str());
    return 0;
}

// A size of 0 stores an empty file, which HasData finds but GetDataPtr refuses.
int StoreManDisk::StoreData(char const* key, void const* data, unsigned int size) {
    std::string path;
    if (!PathOf(key, path) || !data) return kErrInvalidParam;
    osCriticalSectionGuard guard(sFileLock);
    // The bytes go to a fresh file that then takes the key's name: a block handed out for the key
    // maps the old file, which a truncation would cut from under its holder.
    std::string temp = path.substr(0, path.rfind('/') + 1) + kTemporaryPrefix + "XXXXXX";
    // Fills in the six characters in place, so temp then names the real file. It shares the folder
    // with the target because rename can't cross file systems.
    int const fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        osLogMessage(0, "%d %s%s", errno, "Couldn't create file ", path.c_str());
        return kErrFile;
    }
    char const* bytes = static_cast<char const*>(data);
    std::size_t left = size;
    bool written = true;
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round sends the
    // remaining 5904.
    while (left > 0) {
        ssize_t const n = ::write(fd, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    // A delayed write error may show up only here, so the result counts before the rename.
    if (::close(fd) != 0) written = false;
    // After an incomplete write the rename is not attempted, and the key keeps its former value.
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return kErrFile;
    }
    return 0;
}

bool StoreManDisk::HasData(char const* key, unsigned int* size) {
    std::string path;
    if (!PathOf(key, path)) return false;
    struct stat st;
    osCriticalSectionGuard guard(sFileLock);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = static_cast<unsigned int>(st.st_size);
    return true;
}

// On entry *size is the room in buffer, on return the bytes read. With a 10-byte file, offset 4
// and room 8, it returns 6; an offset past the end gives 0 bytes and success.
int StoreManDisk::GetData(char const* key, void* buffer, unsigned int* size, unsigned int offset) {
    if (!size) return kErrInvalidParam;
    unsigned int const room = *size;
    *size = 0;
    std::string path;
    if (!PathOf(key, path) || !buffer) return kErrInvalidParam;
    osCriticalSectionGuard guard(sFileLock);
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kErrInvalidParam;
    char* into = static_cast<char*>(buffer);
    unsigned int got = 0;
    int result = 0;
    while (got < room) {
        ssize_t const n = ::pread(fd, into + got, room - got, static_cast<off_t>(offset) + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = kErrFile;
            // Bytes already copied into buffer are not reported after a failed read.
            got = 0;
            break;
        }
        if (n == 0) break;
        got += static_cast<unsigned int>(n);
    }
    ::close(fd);
    *size = got;
    return result;
}

int StoreManDisk::GetDataPtr(char const* key, void** block, unsigned int* size) {
    std::string path;
    if (!PathOf(key, path) || !block || !size) return kErrInvalidParam;
    CharBuffer name(key, -1);
    osCriticalSectionGuard mapGuard(gMemMapLock);
    // One entry per key: a second hand-out before the release is refused, as in the database store.
    if (gMemMap.count(name)) return kErrUnknown;
    // A shared mapping with write access needs a descriptor open for both reading and writing.
    int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return kErrInvalidParam;
    struct stat st;
    // An empty file is refused here, as mmap rejects a length of 0.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return kErrInvalidParam;
    }
    auto const length = static_cast<unsigned int>(st.st_size);
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        ::close(fd);
        return kErrInvalidParam;
    }
    gMemMap[name] = MappedBlock{fd, address, length};
    *block = address;
    *size = length;
    return 0;
}

int StoreManDisk::ReleaseDataPtr(char const* key) {
    if (!key) return kErrInvalidParam;
    MappedBlock mapped;
    {
        osCriticalSectionGuard guard(gMemMapLock);
        auto it = gMemMap.find(CharBuffer(key, -1));
        if (it == gMemMap.end()) return kErrInvalidParam;
        // Copied out and erased under the lock, the block belongs to this call alone, so a second
        // release of the key finds nothing and the unmapping can run unlocked.
        mapped = it->second;
        gMemMap.erase(it);
    }
    ::munmap(mapped.address, mapped.length);
    ::close(mapped.fd);
    return 0;
}

// Succeeds for a key without a file too. A block still mapped stays readable, since unlink removes
// only the name.
int StoreManDisk::RemoveData(char const* key) {
    std::string path;
    if (!PathOf(key, path)) return kErrInvalidParam;
    osCriticalSectionGuard guard(sFileLock);
    ::unlink(path.c_str());
    return 0;
}

}  // namespace orvik

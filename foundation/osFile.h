// The platform layer's file object: attached to a path (creating the file or directory and its
// missing parents when asked), opened, read by blocks or lines, written, sought, truncated, renamed,
// moved, linked and deleted.
//
// Every operation answers false on failure and leaves the thread's last error (osError.h): kErrInvalidParam
// bad argument, kErrInvalidFile unattached, kErrAccess wrong access state or not a plain file, kErrOpen
// cannot create or open, kErrFileNotFound (in place of the operation's own code) when the file does not
// exist, kErrFile general file error, kErrBadPath bad or too long path, kErrBadName bad name, kErrClosed
// closed, kErrLockRefused lock refused, kErrLocked locked, kErrRead read failure or end of file, kErrWrite
// write failure. Success clears it.
//
// A file object belongs to one thread. Relative paths are resolved against the layer's current
// directory (osPermFileRef.h), never the process's working directory.
#pragma once

#include <memory>

#include "foundation/osCriticalSection.h"
#include "foundation/osFileType.h"
#include "foundation/osPath.h"
#include "foundation/osPermFileRef.h"

namespace orvik {

class CharBuffer;
class osDateTime;

enum FileCreationMode : int {
    kCreateTruncate = 0,  // create, truncating an existing file
    kCreateNew = 1,       // create only when absent
    kOpenExisting = 2,    // existing only; creates nothing
    kOpenOrCreate = 3,    // open, creating when absent
};

enum FileAccessMode : int { kWriteOnly = 0, kReadOnly = 1, kReadWrite = 2 };
inline constexpr int kAccessClosed = 3;

enum FilePointerMode : int { kFromCurrent = 0, kFromStart = 1, kFromEnd = 2 };

class osFile {
public:
    // Guards the layer's current directory (osPermFileRef.h).
    static osCriticalSection sCurrentDirectoryCS;

    osFile();
    // Any table type becomes the object's type; success shows in IsValid().
    osFile(char const* path, FileTypeID type, FileCreationMode mode);
    ~osFile();  // closes; the last error is left as it was
    // Copies of an open file are refused: the copy is unattached (and Copy answers false).
    osFile(osFile const& other);
    osFile& operator=(osFile const& other);
    bool Copy(osFile const& other);

    // Attaching. Only the types directory, keep and none are accepted (another type answers false
    // with no error). A directory path must end with "/". Every mode but kOpenExisting creates the
    // missing parent directories. The object keeps the path it was given (links are checked, not
    // followed into the stored path); a relative symbolic link target is read against the link's
    // own folder.
    bool AttachTo(char const* path, FileTypeID type, FileCreationMode mode, bool resolveLinks);
    bool AttachTo(osPermFileRef& ref, FileTypeID type, FileCreationMode mode, bool resolveLinks);
    bool AttachTo(osPermFileRef& directory, char const* name, FileTypeID type, FileCreationMode mode,
                  bool resolveLinks);
    bool Create(char const* path, FileTypeID type, FileCreationMode mode, bool resolveLinks);
    bool Create(osPermFileRef& ref, FileTypeID type, FileCreationMode mode, bool resolveLinks);
    bool Create(osPermFileRef& directory, char const* name, FileTypeID type, FileCreationMode mode,
                bool resolveLinks);
    // Attaches again to its own path; unattached when the path no longer exists.
    bool Exists();

    bool Open(FileAccessMode mode);  // never creates
    bool Close();
    bool IsOpen();
    bool IsClosed();
    bool Flush();

    bool ReadFrom(void* buffer, unsigned long n, unsigned long* read);
    bool WriteTo(void const* data, unsigned long n, unsigned long* written);  // true only when all written
    bool WriteString(char const* text, unsigned long* written);
    // Appends the next line (without its end) to `line`; with a line number, that line (from 1).
    bool ReadLine(CharBuffer* line, unsigned long* length, char const* endOfLine, unsigned int lineNumber);
    bool AdvanceToLine(unsigned int lineNumber, char const* endOfLine);
    // Counts the lines the file holds when counting begins. Reading lines and counting them need a
    // regular file; anything else is refused with -9988.
    bool GetLineCount(unsigned long* count, char const* endOfLine);

    bool SetFilePointer(long offset, FilePointerMode mode);
    bool GetFilePointer(long& position, FilePointerMode mode);
    bool AtEnd();
    bool AtBeginning();
    bool GotoEnd();
    bool GotoBeginning();
    bool GetEOF(long& length, FilePointerMode mode);
    bool SetEOF(long& length, FilePointerMode mode);
    bool Clear();
    bool GetSize(unsigned long& size, bool unused = false);

    bool GetModTime(osDateTime& time);  // GMT, whole seconds
    bool SetModTime(osDateTime const& time);
    bool GetCreationTime(osDateTime& time);

    bool IsValid() const { return fAttached; }
    bool IsFile();
    bool IsDirectory();
    bool IsAlias();
    bool IsInvisible() const;
    bool MakeInvisible(bool invisible);
    bool IsLocked() const { return fLocked; }
    bool Lock();
    bool Unlock();
    bool Launch(char* arguments);
    bool ResolveAlias(osFile& target);
    FileTypeID GetFileType() const { return fType.GetTypeID(); }
    osFileType const& GetType() const { return fType; }
    bool SetFileType(FileTypeID type, bool unused);

    // Buffers: GetPath kInternalPathBufferSize bytes, GetFilename kFileNameBufferSize,
    // GetFullPath(char*) kInternalPathBufferSize + kFileNameBufferSize.
    bool GetPath(char* out);      // the directory, internal form
    bool GetFilename(char* out);  // a directory's name keeps its final "/"
    bool GetFullPath(char* out);  // directory + name, internal form
    char const* GetPath();
    char const* GetFilename();
    char const* GetFullPath();  // platform form
    bool UpdateFullPath();

    bool CreatePermFileRef();
    bool HasPermFileRef() const { return fPermRef != nullptr; }
    bool GetPermFileRef(osPermFileRef*& ref);
    bool SwitchToDirectory();
    // The number of entries of the file's directory (of a directory object, the directory itself).
    bool NumFilesInDirectory(unsigned long& count);

    bool Delete();
    bool Rename(char const* newName);  // a name, not a path: "/", "." and ".." are refused
    // Makes `destination` another name (a hard link) of the file. Replacing links under a temporary
    // name in the destination's folder and renames it over the destination, which survives a failure.
    bool Copy(char const* destination, bool replace);
    bool Move(char const* directory, char const* name, bool replace);

private:
    friend class osDirectoryIterator;
    friend bool osFileExists(char const*, FileTypeID);
    friend bool osCreateFile(char const*, FileTypeID, osFile&, FileCreationMode);
    friend bool osDeleteFile(char const*, FileTypeID);
    friend bool osRenameFile(char const*, FileTypeID, char const*);
    friend bool osMoveFile(char const*, FileTypeID, char const*, char const*, bool);

    enum Kind { kKindNone = 0, kKindFile = 1, kKindDirectory = 2, kKindAlias = 3 };

    void Detach();
    void CloseDescriptor();
    bool NeedAttached();
    bool NeedOpen();
    bool OpenInternal(int flags);
    bool AttachTyped(char const* path, FileTypeID type, FileCreationMode mode);
    bool AttachPath(char const* path, FileTypeID type, FileCreationMode mode, bool resolveLinks);
    bool CheckTarget(char const* path, bool directory, FileCreationMode mode);
    bool CheckLinkTarget(char const* path, bool directory, FileCreationMode mode);
    bool AppendExtension(char* path, FileTypeID type) const;
    bool StorePaths(char const* fullPath);
    bool FileSize(long& size);
    bool RegularFileSize(long& size);

    bool fAttached;
    bool fLocked;  // never set on this platform
    int fAccess;
    char fFullPath[kPathBufferSize];
    char fDirectory[kInternalPathBufferSize];
    char fName[kFileNameBufferSize];
    int fKind;
    osFileType fType;
    std::unique_ptr<osPermFileRef> fPermRef;
    int fFD;
};

bool osFileExists(char const* path, FileTypeID type);
bool osCreateFile(char const* path, FileTypeID type, osFile& file, FileCreationMode mode);
bool osDeleteFile(char const* path, FileTypeID type);
bool osRenameFile(char const* path, FileTypeID type, char const* newName);
bool osMoveFile(char const* path, FileTypeID type, char const* directory, char const* name, bool replace);

}  // namespace orvik

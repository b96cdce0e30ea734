// The image type: one ImageMagick image list with its settings per value, its information members
// and its transforms. Bound to the server only through the module interface.
//
// Files: ImageMagick never opens a page's path by name. Paths are checked against the user's file
// rights first, then the module reads or writes the bytes itself and ImageMagick decodes or encodes
// memory, so coder prefixes ("msl:"), frame suffixes ("[0]") and patterns ("%d") in a path mean
// nothing. A policy of the module's own (image_policy.xml beside the module) allows raster coders
// only and bounds what one image may cost.
//
// Threads: decoding, encoding and destroying images hold the process-wide named lock "blobber".
#include <dlfcn.h>
#include <fcntl.h>
#include <magick/MagickCore.h>
#include <orvik/orvik.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wand/MagickWand.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace orvik;

// Text drawing needs no X11 here; a host may clear this to refuse annotate.
extern "C" {
// Exported under its plain C name, and read by Annotate on every call, so clearing it takes effect
// with the next annotate. The other transforms do not look at it.
__attribute__((visibility("default"))) unsigned char hasX11 = 1;
}

namespace {

constexpr char kImage[] = "image";
constexpr char kModuleName[] = "ImageTag";
// The member under which a value keeps the pointer to its ImageRecord. MakeValue and im_assign
// store it and RecordOf reads it, so all three must use this one name.
constexpr char kPrivateData[] = "_private_";
constexpr char kImageSem[] = "blobber";
constexpr char kDefaultFont[] = "System";
// CheckedPath's buffers have this size, the closing zero included, so the longest path it accepts
// has 1023 characters.
constexpr int kPathSize = 1024;
// A file read for decoding may be at most this large; the policy's limits bound what it decodes to.
constexpr off_t kMaxFileBytes = 256 * 1024 * 1024;

constexpr int kErrNoParam = ORVIK_ERR_INVALID_MEMORY;
constexpr int kErrInvalidPath = ORVIK_ERR_BAD_PATH;
constexpr int kErrNoPermission = ORVIK_ERR_NO_PERMISSION;
constexpr int kErrNoPipe = ORVIK_ERR_OPEN;
constexpr int kErrNoMemory = ORVIK_ERR_OUT_OF_MEMORY;
constexpr int kErrInvalid = ORVIK_ERR_INVALID_PARAM;

// The composite operators by name, mapped to ImageMagick 6's own enumeration by name.
struct CompositeName {
    char const* name;
    CompositeOperator op;
};
// Composite searches this table without regard to letter case, and a name it does not find leaves
// the operator at Over. Some names differ from ImageMagick's: "Minus" is MinusDst, "Add" is
// ModulusAdd and "Subtract" is ModulusSubtract.
constexpr CompositeName kCompositeOps[] = {
    {"Undefined", UndefinedCompositeOp},
    {"Over", OverCompositeOp},
    {"In", InCompositeOp},
    {"Out", OutCompositeOp},
    {"Atop", AtopCompositeOp},
    {"Xor", XorCompositeOp},
    {"Plus", PlusCompositeOp},
    {"Minus", MinusDstCompositeOp},
    {"Add", ModulusAddCompositeOp},
    {"Subtract", ModulusSubtractCompositeOp},
    {"Difference", DifferenceCompositeOp},
    {"Multiply", MultiplyCompositeOp},
    {"Bumpmap", BumpmapCompositeOp},
    {"Copy", CopyCompositeOp},
    {"CopyRed", CopyRedCompositeOp},
    {"CopyGreen", CopyGreenCompositeOp},
    {"CopyBlue", CopyBlueCompositeOp},
    {"CopyOpacity", CopyOpacityCompositeOp},
    {"Clear", ClearCompositeOp},
    {"Dissolve", DissolveCompositeOp},
    {"Displace", DisplaceCompositeOp},
    {"Modulate", ModulateCompositeOp},
    {"Threshold", ThresholdCompositeOp},
    {"None", NoCompositeOp},
    {"Darken", DarkenCompositeOp},
    {"Lighten", LightenCompositeOp},
    {"Hue", HueCompositeOp},
    {"Saturate", SaturateCompositeOp},
    {"Colorize", ColorizeCompositeOp},
    {"Luminize", LuminizeCompositeOp},
    {"Screen", ScreenCompositeOp},
    {"Overlay", OverlayCompositeOp},
    {"CopyCyan", CopyCyanCompositeOp},
    {"CopyMagenta", CopyMagentaCompositeOp},
    {"CopyYellow", CopyYellowCompositeOp},
    {"CopyBlack", CopyBlackCompositeOp},
};

// The value's native record: the image list and its settings.
struct ImageRecord {
    // The head of a list owned by this record. SelfRecord refuses a record whose list is null, so
    // the members may use it untested. Transforms can replace it; a pointer taken earlier is then
    // dead.
    Image* images = nullptr;
    // Settings owned by this record. Encode reads the quality from them, mogrify commands write
    // into them, and Convert puts a new set in their place.
    ImageInfo* info = nullptr;
    unsigned char changed = 0;
    int reserved = 0;
};

// Stays empty when the folder could not be made; TemporaryOutput then fails, so montage and
// composite commands are refused while all else works. It is written once, under the once flag in
// StartMagick.
std::string gPrivateFolder;  // made at start-up, 0700; montage and composite write their output here

// ---- Locks and errors.

class Blobber {
public:
    // The lock is held for the object's scope, so callers open a small block around the
    // ImageMagick call. No holder here calls a function that takes the lock again; keep it so,
    // because FreeRecord, Replace, Decode, Encode and CopyOf all take it themselves.
    explicit Blobber(void* token) : fToken(token) { orvik_acquireSem(fToken, kImageSem); }
    ~Blobber() { orvik_releaseSem(fToken, kImageSem); }
    // A copy would release the same lock a second time in its destructor.
    Blobber(Blobber const&) = delete;
    Blobber& operator=(Blobber const&) = delete;

private:
    void* fToken;
};

// Sets message and result code together and hands the code back, so that a caller can leave with
// "return Fail(...)".
int Fail(void* token, char const* message, int code) {
    orvik_setResultMessage(token, message);
    orvik_setResultCode(token, code);
    return code;
}

// Reports an ImageMagick error: the message with severity, reason and description; the result code
// is the severity, which is also answered.
int updateErrorInfo(void* token, ExceptionInfo const* exception) {
    // A null exception counts as severity 0, which is ImageMagick's UndefinedException. A file
    // that could not be opened, for example, gives FileOpenError, so the page sees "ImageMagick
    // error (430): ..." and result code 430.
    int const severity = exception ? static_cast<int>(exception->severity) : 0;
    char message[2048];
    std::snprintf(message, sizeof message, "ImageMagick error (%d): %s: %s", severity,
                  exception && exception->reason ? exception->reason : "",
                  exception && exception->description ? exception->description : "");
    orvik_setResultMessage(token, message);
    orvik_setResultCode(token, severity);
    return severity;
}

// Owns one ExceptionInfo for a scope, so each early return frees it. Copying is barred because two
// owners would destroy the same record.
struct Exception {
    ExceptionInfo* info = AcquireExceptionInfo();
    ~Exception() { DestroyExceptionInfo(info); }
    Exception() = default;
    Exception(Exception const&) = delete;
    Exception& operator=(Exception const&) = delete;
};

// ---- Parameters.

int Count(void* token) {
    // A failed call counts as no parameters, and Param then refuses every index.
    int count = 0;
    return orvik_getTagParamCount(token, &count) == 0 ? count : 0;
}

Variant* Param(void* token, int index) {
    Variant* value = nullptr;
    // The range is tested while the index is still signed; cast to unsigned, -1 would become a
    // huge index. Null stands for "no such parameter" in all the readers below.
    if (index < 0 || index >= Count(token)) return nullptr;
    return orvik_getTagParam2(token, static_cast<unsigned>(index), &value) == 0 ? value : nullptr;
}

// The interface answers 0 for "yes", here and in the other type and keyword tests. A null value is
// no pair.
bool IsPair(void* token, Variant* value) {
    return value && orvik_typeIsA(token, value, ORVIK_TYPE_PAIR) == 0;
}

std::string TextOf(void* token, Variant* value) {
    if (!value) return {};
    orvik_value_t record{};
    if (orvik_typeGetString(token, value, &record) != 0 || !record.name) return {};
    // The text is copied by its size and not up to the first zero byte, because im_init passes
    // binary image data through here too.
    return std::string(record.name, record.nameSize);
}

// A positional parameter: the value at the index unless it is a keyword pair.
bool Positional(void* token, int index, Variant*& out) {
    // Keyword pairs keep their place in the count and are not skipped: in a call with (-left=5,
    // 'x'), index 0 is a pair and gives false, and 'x' is found at index 1 only. `out` is
    // untouched on false.
    Variant* value = Param(token, index);
    if (!value || IsPair(token, value)) return false;
    out = value;
    return true;
}

// On false the caller's text stays as it was, so an initial value serves as the default.
bool PositionalText(void* token, int index, std::string& out) {
    Variant* value = nullptr;
    if (!Positional(token, index, value)) return false;
    out = TextOf(token, value);
    return true;
}

// The keyword parameter's value as text; false when the call has no such keyword.
bool Keyword(void* token, char const* name, std::string& out) {
    if (orvik_tagParamIsDefined(token, name) != 0) return false;
    Variant* value = nullptr;
    orvik_findTagParam2(token, name, &value);
    // A keyword without a value still answers true, with an empty text. The number readers turn
    // that into 0, which is not the same as the default a caller uses when the keyword is absent.
    out = value ? TextOf(token, value) : std::string();
    return true;
}

// Tests presence only, for flags such as -info, -short or -hex; whatever value the keyword carries
// is not looked at.
bool Has(void* token, char const* name) {
    return orvik_tagParamIsDefined(token, name) == 0;
}

// Reads the leading number and ignores the rest: "12px" gives 12, "7.9" gives 7 and "abc" gives 0.
// A number too large is held at the limit of long.
long IntOf(std::string const& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

// The rest after the number is ignored, which Scale counts on: "50%" gives 50, and the percent
// sign is looked for separately.
double DecimalOf(std::string const& text) {
    return std::strtod(text.c_str(), nullptr);
}

// A parameter handle's pair: its keyword name and its value's text.
bool PairOf(void* token, Variant* value, std::string& name, std::string& text) {
    // False leaves name and text as they were, so a caller that loops over parameters must set
    // them itself, as BlurOrSharpen does.
    if (!IsPair(token, value)) return false;
    Variant* first = nullptr;
    Variant* second = nullptr;
    orvik_pairGetFirst(token, value, &first);
    orvik_pairGetSecond(token, value, &second);
    name = TextOf(token, first);
    text = TextOf(token, second);
    return true;
}

// ---- The value's record.

ImageRecord* RecordOf(Variant* value) {
    // The pointer starts as null and stays so when the value has no such member, which is how
    // im_assign tells a fresh copy from a value that holds a record. The caller gets no ownership.
    void* pointer = nullptr;
    orvik_getPtrMember(nullptr, value, kPrivateData, &pointer);
    return static_cast<ImageRecord*>(pointer);
}

// The running member's instance and its record with an image, or the failure.
int SelfRecord(void* token, ImageRecord*& record) {
    Variant* self = nullptr;
    if (orvik_getTagSelf(token, &self) != 0 || !self)
        return Fail(token, "Could not retrieve custom type instance.", kErrNoParam);
    record = RecordOf(self);
    if (!record || !record->images) return Fail(token, "Could not retrieve custom type data.", kErrNoParam);
    return 0;
}

// Takes null and half-filled records. The lock covers only ImageMagick's part; the record itself
// came from calloc in NewRecord, hence free and not delete.
void FreeRecord(void* token, ImageRecord* record) {
    if (!record) return;
    {
        Blobber hold(token);
        if (record->images) DestroyImageList(record->images);
        if (record->info) DestroyImageInfo(record->info);
    }
    std::free(record);
}

// Replaces the record's list with a new image (the old list destroyed).
void Replace(void* token, ImageRecord* record, Image* image) {
    // The new list is in place before the old one is destroyed, so the record never points at
    // freed images. If an operation hands back the same list, the comparison keeps it from being
    // destroyed.
    Image* old = record->images;
    record->images = image;
    record->changed = 0;
    if (old && old != image) {
        Blobber hold(token);
        DestroyImageList(old);
    }
}

// ---- Files.

// The path qualified against the page, resolved and allowed for the operation: 0 with the platform
// path in `out`, -9977 for an empty path, -9961 when refused.
int CheckedPath(void* token, std::string const& path, secure_operation_t operation, std::string& out) {
    if (path.empty()) return kErrInvalidPath;
    // Longer paths are turned away before they reach the fixed buffers below.
    if (path.size() >= static_cast<std::size_t>(kPathSize)) return kErrInvalidPath;
    char qualified[kPathSize];
    char resolved[kPathSize];
    // The order matters: the path is first made complete, then resolved, and the rights are
    // checked on the resolved form. The same form is what the caller opens, so the check and the
    // file access speak of one path.
    orvik_fullyQualifyPath(token, path.c_str(), qualified);
    orvik_resolvePath(token, qualified, resolved);
    // Three characters are the least that leave something after the two-character prefix is cut
    // off: "//x" gives "x". An empty result of the resolving step counts as refused as well.
    if (!resolved[0] || std::strlen(resolved) < 3) return kErrNoPermission;
    if (orvik_operationAllowed(token, operation, resolved) != 0) return kErrNoPermission;
    out = resolved + 2;  // the internal form's "//" prefix
    return 0;
}

// A regular file's bytes; the last component is never a link.
bool ReadFileBytes(std::string const& path, std::string& out) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the test for a regular
    // file then rejects the pipe.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    // The test is made on the open descriptor, not on the name, so it holds for the very file that
    // is read. A file of exactly 256 MiB still passes.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxFileBytes;
    if (ok) {
        out.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        // One read may deliver less than asked, so the loop goes on until the buffer is full. An
        // interrupted call is repeated, and the end of the file stops it.
        while (done < out.size()) {
            ssize_t const n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Cuts the buffer to what arrived, in case the file shrank after its size was taken. An
        // empty file gives true with no bytes; Decode then answers null.
        out.resize(done);
    }
    ::close(fd);
    return ok;
}

// Writes the bytes to a new or replaced regular file of the mode; the last component is never a
// link.
bool WriteFileBytes(std::string const& path, void const* data, std::size_t size, mode_t mode) {
    // There is no O_TRUNC here: the old content is dropped by ftruncate only after the descriptor
    // has proved to be a regular file.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) == 0;
    std::size_t done = 0;
    while (ok && done < size) {
        ssize_t const n = ::write(fd, static_cast<char const*>(data) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as a failure; otherwise the loop would never end.
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // The mode given to open is cut by the process's umask and ignored for a file that exists
    // already. With umask 022, 0664 would become 0644; this sets the mode in both cases.
    if (ok) ::fchmod(fd, mode);
    // Some file systems report a failed write only at close, so its result counts.
    if (::close(fd) != 0) ok = false;
    return ok;
}

// Command lines' file check: 0 with the resolved platform path in place of the text, -1 for an empty
// path, -9961 when refused.
int ResolveFileName(void* token, std::string& path, secure_operation_t operation) {
    if (path.empty()) return -1;
    std::string resolved;
    int const rc = CheckedPath(token, path, operation, resolved);
    // CheckedPath uses this code for empty and overlong paths alike, and both become -1. The
    // callers here only ask whether the answer is 0.
    if (rc == kErrInvalidPath) return -1;
    if (rc != 0) return rc;
    if (resolved.size() != path.size() || strncasecmp(resolved.c_str(), path.c_str(), path.size()) != 0)
        path = resolved;
    return 0;
}

// ---- Decoding and encoding, always from and to memory.

// New settings that never name a file: the format comes from the bytes.
ImageInfo* MemorySettings() {
    // With no name and no format in the settings, BlobToImage recognises the format from the data.
    // Convert sets the format afterwards for encoding. The caller destroys the settings.
    ImageInfo* info = AcquireImageInfo();
    info->filename[0] = 0;
    info->magick[0] = 0;
    return info;
}

Image* Decode(void* token, ImageInfo* info, std::string const& bytes, ExceptionInfo* exception) {
    // No error is recorded for empty data, so the severity stays UndefinedException and im_init
    // answers with its general load message. The settings remain the caller's in every case.
    if (bytes.empty()) return nullptr;
    Blobber hold(token);
    return BlobToImage(info, bytes.data(), bytes.size(), exception);
}

// The image list encoded in its current format (or the settings' `magick` when set).
bool Encode(void* token, ImageInfo const* settings, Image* images, std::string& out,
            ExceptionInfo* exception) {
    // Works on a clone, because the file name is cleared next and the caller's settings must keep
    // theirs.
    ImageInfo* info = settings ? CloneImageInfo(settings) : AcquireImageInfo();
    info->filename[0] = 0;
    // Only a starting value, the blob's known size or 1 MiB; the encoders write the real length
    // back, and the text below is built from that.
    size_t length = GetBlobSize(images);
    if (length == 0) length = 1024 * 1024;
    // The coders read the quality from the frames, not from the settings (0: none given).
    std::vector<size_t> qualities;
    // The frames' own qualities are saved and overwritten for the time of the encoding. Without a
    // quality in the settings the vector stays empty, and the restoring loop then does nothing.
    if (info->quality != 0) {
        for (Image* frame = images; frame; frame = GetNextImageInList(frame)) {
            qualities.push_back(frame->quality);
            frame->quality = info->quality;
        }
    }
    void* blob = nullptr;
    {
        Blobber hold(token);
        // A second frame means an animation or a multi-page image, which needs the call that
        // writes the whole list; ImageToBlob takes a single image.
        if (GetNextImageInList(images))
            blob = ImagesToBlob(info, images, &length, exception);
        else
            blob = ImageToBlob(info, images, &length, exception);
    }
    // The qualities go back before the result is tested, so a failed encoding leaves the frames
    // unchanged too.
    std::size_t at = 0;
    for (Image* frame = images; frame && at < qualities.size(); frame = GetNextImageInList(frame))
        frame->quality = qualities[at++];
    DestroyImageInfo(info);
    if (!blob) return false;
    out.assign(static_cast<char const*>(blob), length);
    // The blob comes from ImageMagick's allocator and must go back to it, after its bytes were
    // copied.
    RelinquishMagickMemory(blob);
    return true;
}

int ReturnBytes(void* token, std::string const& bytes) {
    Variant* value = nullptr;
    // The character set is named "BINARY", as the bytes are encoded image data and not text to be
    // converted.
    int const rc =
        orvik_typeAllocStringConv(token, &value, bytes.data(), static_cast<int>(bytes.size()), "BINARY");
    if (rc != 0) return rc;
    return orvik_returnTagValue(token, value);
}

// ---- Creation.

int im_transform(void* token, int action);
// One function serves all the members of its group: the action number is not used, and MemberName
// tells which member was called.
int im_info(void* token, int action);
int im_assign(void* token, int action);
void im_dtor(Variant* value);

// Each name here needs its own branch in im_transform; a name without one would be a member that
// does nothing and answers 0. "command" and "execute" are the same member under two names.
constexpr char const* kTransformMembers[] = {
    "annotate", "blur",  "command", "composite", "contrast", "convert", "crop",  "execute",
    "enhance",  "flipv", "fliph",   "modulate",  "rotate",   "save",    "scale", "sharpen"};
// The counterpart for im_info, with the same rule. "data" and "bytes" share one branch.
constexpr char const* kInfoMembers[] = {"addcomment", "bytes",    "comments",    "count",       "data",
                                        "depth",      "describe", "file",        "format",      "height",
                                        "length",     "pixel",    "resolutionv", "resolutionh", "width"};

// Makes the image value around a record whose list and settings are set; on failure the record is
// released.
int MakeValue(void* token, ImageRecord* record) {
    // Owns the record from here on: every failure below releases it, and after success the value's
    // destructor does. The caller must not touch the record again.
    Variant* value = nullptr;
    if (orvik_typeAllocCustom(token, &value, kImage) != 0 || !value) {
        FreeRecord(token, record);
        return Fail(token, "Could not allocate new custom type instance.", kErrNoMemory);
    }
    // A single tag is made and added under every transform name; the information members share
    // another in the same way.
    Variant* transform = nullptr;
    bool ok = orvik_typeAllocTag(token, &transform, &im_transform) == 0;
    for (char const* name : kTransformMembers)
        ok = ok && orvik_typeAddMember(token, value, name, transform) == 0;
    if (!ok) {
        FreeRecord(token, record);
        return Fail(token, "Could not add image transform member tags.", kErrNoMemory);
    }
    Variant* info = nullptr;
    ok = orvik_typeAllocTag(token, &info, &im_info) == 0;
    for (char const* name : kInfoMembers) ok = ok && orvik_typeAddMember(token, value, name, info) == 0;
    // A copy of the value gets a record of its own (the pointer member is not copied).
    Variant* assign = nullptr;
    ok = ok && orvik_typeAllocTag(token, &assign, &im_assign) == 0 &&
         orvik_typeAddMember(token, value, "onassign", assign) == 0;
    if (!ok) {
        FreeRecord(token, record);
        return Fail(token, "Could not add image info member tags.", kErrNoMemory);
    }
    if (orvik_setPtrMember(token, value, kPrivateData, record) != 0) {
        FreeRecord(token, record);
        return Fail(token, "Error saving custom data pointer.", kErrNoMemory);
    }
    // The destructor is installed last, after the pointer was stored. In the failure branches
    // above the record is freed by hand, and a destructor already in place could not be allowed to
    // free it again.
    orvik_typeSetCustomDtor(value, &im_dtor);
    return orvik_returnTagValue(token, value);
}

ImageRecord* NewRecord(Image* images, ImageInfo* info) {
    // The list and the settings pass to the record only on success. On null they still belong to
    // the caller, who has to destroy both.
    auto* record = static_cast<ImageRecord*>(std::calloc(1, sizeof(ImageRecord)));
    if (!record) return nullptr;
    record->images = images;
    record->info = info;
    return record;
}

// The copy of another image: its own list of the same frames (pixel caches are shared until written)
// and its own copy of the settings.
bool CopyOf(void* token, ImageRecord const* source, Image*& images, ImageInfo*& info,
            ExceptionInfo* exception) {
    Blobber hold(token);
    images = CloneImageList(source->images, exception);
    info = source->info ? CloneImageInfo(source->info) : AcquireImageInfo();
    // Both copies or none: if either is missing, the other is destroyed and both pointers are
    // cleared, so a caller never gets half a copy.
    if (images && info) return true;
    if (images) DestroyImageList(images);
    if (info) DestroyImageInfo(info);
    images = nullptr;
    info = nullptr;
    return false;
}

int im_init(void* token, int) {
    if (Count(token) < 1)
        return Fail(
            token,
            "Image type initializer requires at least one parameter (filepath, image type, or image data)",
            kErrNoParam);
    // The first parameter decides the source: a -binary or -base64 pair, another image, or a path.
    // Any other type or keyword leaves `images` null and ends in the load message below.
    Variant* source = Param(token, 0);
    Exception exception;
    Image* images = nullptr;
    ImageInfo* info = nullptr;
    bool loadFailed = false;  // a file that could not be read: the load message

    if (IsPair(token, source)) {
        std::string name, text;
        Variant* second = nullptr;
        PairOf(token, source, name, text);
        orvik_pairGetSecond(token, source, &second);
        if (strcasecmp(name.c_str(), "-binary") == 0) {
            info = MemorySettings();
            images = Decode(token, info, TextOf(token, second), exception.info);
        } else if (strcasecmp(name.c_str(), "-base64") == 0) {
            // Inline form: an optional "data:...;base64," head, then Base64.
            std::string const data = TextOf(token, second);
            // The first comma ends the head: "data:image/png;base64,iVBO" leaves "iVBO". Base64
            // itself has no comma, so text without one is taken whole.
            std::size_t const comma = data.find(',');
            std::string const body = comma == std::string::npos ? data : data.substr(comma + 1);
            size_t length = 0;
            unsigned char* decoded = Base64Decode(body.c_str(), &length);
            if (decoded) {
                info = MemorySettings();
                images = Decode(token, info, std::string(reinterpret_cast<char*>(decoded), length),
                                exception.info);
                // The bytes were copied into a string for Decode, so the buffer can be released
                // whether or not decoding worked.
                RelinquishMagickMemory(decoded);
            }
        }
    } else if (source && orvik_typeIsA2(token, source, kImage) == 0) {
        ImageRecord* other = RecordOf(source);
        if (!other || !other->images) return Fail(token, "Could not obtain custom type data.", kErrNoParam);
        // The new value gets its own list and settings, so a transform of one image leaves the
        // other as it is.
        if (!CopyOf(token, other, images, info, exception.info))
            return Fail(token, "Could not create a copy of the image/info", kErrNoMemory);
    } else if (source && orvik_typeIsA(token, source, ORVIK_TYPE_STRING) == 0) {
        std::string const path = TextOf(token, source);
        if (path.empty()) return Fail(token, "Invalid pathname", kErrInvalidPath);
        std::string resolved;
        int const rc = CheckedPath(token, path, kSecureRead, resolved);
        if (rc == kErrInvalidPath) return Fail(token, "Invalid pathname", kErrInvalidPath);
        if (rc != 0) return Fail(token, "Operation not allowed: read file.", kErrNoPermission);
        info = MemorySettings();
        // Asks ImageMagick for the image's attributes without its pixels. It has to be set before
        // decoding starts.
        if (Has(token, "-info")) info->ping = MagickTrue;
        std::string bytes;
        if (!ReadFileBytes(resolved, bytes)) {
            loadFailed = true;
        } else {
            images = Decode(token, info, bytes, exception.info);
            // An image decoded from memory knows no path, so it is written into every frame for
            // the "file" member. This comes after decoding, which must see settings without a file
            // name.
            if (images) {
                for (Image* frame = images; frame; frame = GetNextImageInList(frame))
                    CopyMagickString(frame->filename, resolved.c_str(), MaxTextExtent);
                CopyMagickString(info->filename, resolved.c_str(), MaxTextExtent);
            }
        }
    }

    if (!images) {
        if (info) DestroyImageInfo(info);
        // UndefinedException means that ImageMagick was never asked or recorded nothing, as with
        // empty data or an unknown parameter type. Real decoder errors go through updateErrorInfo,
        // which puts their severity into the result code; this function itself answers -1 either
        // way.
        if (loadFailed || exception.info->severity == FileOpenError ||
            exception.info->severity == UndefinedException)
            Fail(token, "Could not load image. Make sure the filepathname is correct.", -1);
        else
            updateErrorInfo(token, exception.info);
        return -1;
    }
    if (!info) info = AcquireImageInfo();
    ImageRecord* record = NewRecord(images, info);
    // No record took over the list and the settings, so both are destroyed here under the lock.
    if (!record) {
        Blobber hold(token);
        DestroyImageList(images);
        DestroyImageInfo(info);
        return Fail(token, "Could not allocate memory for internal data", kErrNoMemory);
    }
    return MakeValue(token, record);
}

// A copy made by assignment: a record of its own over the source's frames.
int im_assign(void* token, int) {
    Variant* self = nullptr;
    Variant* source = Param(token, 0);
    if (orvik_getTagSelf(token, &self) != 0 || !self || !source) return orvik_returnTagValueBoolean(token, 0);
    ImageRecord* from = RecordOf(source);
    // A value that holds a record already is being assigned to: the ordinary copy makes a new value,
    // whose own call of this member gives it its record.
    if (!from || !from->images || RecordOf(self)) return orvik_returnTagValueBoolean(token, 0);
    Exception exception;
    Image* images = nullptr;
    ImageInfo* info = nullptr;
    // When the copy fails, the new value stays without a record, and its members then answer that
    // the type data could not be retrieved.
    if (!CopyOf(token, from, images, info, exception.info)) return orvik_returnTagValueBoolean(token, 0);
    ImageRecord* record = NewRecord(images, info);
    if (!record) {
        Blobber hold(token);
        DestroyImageList(images);
        DestroyImageInfo(info);
        return orvik_returnTagValueBoolean(token, 0);
    }
    // If the pointer was not stored, no destructor will ever see the record, so it is released at
    // once. The destructor follows only after this succeeded, as in MakeValue.
    if (orvik_setPtrMember(token, self, kPrivateData, record) != 0) {
        FreeRecord(token, record);
        return orvik_returnTagValueBoolean(token, 0);
    }
    orvik_typeSetCustomDtor(self, &im_dtor);
    // The ordinary copy goes on too (members, type name); the record is already this value's.
    return orvik_returnTagValueBoolean(token, 0);
}

void im_dtor(Variant* value) {
    // A value whose copying failed has no record and needs nothing. There is no token at this
    // point, so null is passed on for the lock.
    ImageRecord* record = RecordOf(value);
    if (!record) return;
    FreeRecord(nullptr, record);
}

// ---- Information members.

std::string MemberName(void* token) {
    orvik_value_t name{};
    // An unknown name comes back empty. It matches no branch in im_info or im_transform, and both
    // then answer 0.
    if (orvik_getTagName(token, &name) != 0 || !name.name) return {};
    return std::string(name.name, name.nameSize);
}

int Describe(void* token, Image* image) {
    char* text = nullptr;
    size_t size = 0;
    // The stream writes into a buffer that grows as needed, which saves a temporary file for the
    // description.
    FILE* stream = open_memstream(&text, &size);
    if (!stream) return Fail(token, "Could not create pipe.", kErrNoPipe);
    {
        Blobber hold(token);
        IdentifyImage(image, stream, Has(token, "-short") ? MagickFalse : MagickTrue);
    }
    // The buffer's address and size are final only once the stream is closed, so closing comes
    // before reading. The buffer belongs to the C library and is released with free.
    std::fclose(stream);
    std::string const described(text ? text : "", size);
    std::free(text);
    return ReturnBytes(token, described);
}

int Pixel(void* token, Image* image) {
    Variant* left = nullptr;
    Variant* top = nullptr;
    if (!Positional(token, 0, left) || !Positional(token, 1, top))
        return Fail(token, "Pixel member tag takes two integer parameters (left, top).", -1);
    std::string depthText;
    // Without -depth the image's own depth chooses the scaling below.
    long depth = Keyword(token, "-depth", depthText) ? IntOf(depthText) : static_cast<long>(image->depth);
    Exception exception;
    PixelPacket pixel{};
    // Coordinates outside the image do not fail: ImageMagick answers them by its virtual-pixel
    // rule. Only the first frame is read.
    GetOneVirtualPixel(image, IntOf(TextOf(token, left)), IntOf(TextOf(token, top)), &pixel, exception.info);
    if (Has(token, "-hex")) {
        MagickPixelPacket color;
        GetMagickPixelPacket(image, &color);
        color.red = static_cast<MagickRealType>(pixel.red);
        color.green = static_cast<MagickRealType>(pixel.green);
        color.blue = static_cast<MagickRealType>(pixel.blue);
        color.opacity = static_cast<MagickRealType>(pixel.opacity);
        // A depth of 0 or less keeps the depth that GetMagickPixelPacket took from the image.
        color.depth = depth > 0 ? static_cast<size_t>(depth) : color.depth;
        char tuple[MaxTextExtent];
        GetColorTuple(&color, MagickTrue, tuple);
        return orvik_returnTagValueString(token, tuple, -1);
    }
    // Samples are treated as 16-bit numbers. At depth 8, 65535 / 257 gives 255; from 9 to 16 the
    // sample stays as it is; above 16, 65535 * 65537 gives 4294967295, the full 32-bit range.
    auto scaled = [depth](Quantum sample) -> int64_t {
        int64_t const v = static_cast<int64_t>(sample);
        if (depth < 9) return v / 257;
        if (depth > 16) return v * 65537;
        return v;
    };
    std::vector<Variant*> parts;
    for (Quantum sample : {pixel.red, pixel.green, pixel.blue}) {
        Variant* n = nullptr;
        orvik_typeAllocInteger(token, &n, scaled(sample));
        parts.push_back(n);
    }
    // Only an image with an alpha channel gets a fourth element. It is ImageMagick 6's opacity, in
    // which 0 is opaque.
    if (image->matte) {
        Variant* n = nullptr;
        orvik_typeAllocInteger(token, &n, scaled(pixel.opacity));
        parts.push_back(n);
    }
    Variant* array = nullptr;
    if (int const rc = orvik_typeAllocArray(token, &array, static_cast<int>(parts.size()), parts.data());
        rc != 0)
        return rc;
    return orvik_returnTagValue(token, array);
}

int im_info(void* token, int) {
    ImageRecord* record = nullptr;
    if (int const rc = SelfRecord(token, record); rc != 0) return rc;
    Image* image = record->images;
    std::string const name = MemberName(token);
    auto is = [&](char const* member) { return strcasecmp(name.c_str(), member) == 0; };
    if (is("count"))
        return orvik_returnTagValueInteger(token, static_cast<int64_t>(GetImageListLength(image)));
    if (is("width")) return orvik_returnTagValueInteger(token, static_cast<int64_t>(image->columns));
    if (is("height")) return orvik_returnTagValueInteger(token, static_cast<int64_t>(image->rows));
    if (is("depth")) return orvik_returnTagValueInteger(token, static_cast<int64_t>(image->depth));
    // The size ImageMagick keeps for the image's blob. It does not encode anything, so it need not
    // equal the size of what "data" returns.
    if (is("length")) return orvik_returnTagValueInteger(token, static_cast<int64_t>(GetBlobSize(image)));
    if (is("resolutionh")) return orvik_returnTagValueDecimal(token, image->x_resolution);
    if (is("resolutionv")) return orvik_returnTagValueDecimal(token, image->y_resolution);
    if (is("format")) return orvik_returnTagValueString(token, image->magick, -1);
    if (is("file")) return orvik_returnTagValueString(token, image->filename, -1);
    if (is("comments")) {
        char const* comment = GetImageProperty(image, "Comment");
        // An image without a comment answers 0 and sets no value.
        return comment ? orvik_returnTagValueString(token, comment, -1) : 0;
    }
    if (is("addcomment")) {
        Variant* text = nullptr;
        if (!Positional(token, 0, text)) return 0;
        std::string const comment = TextOf(token, text);
        // A null value or the word "null" removes the comment, while an empty text is stored as an
        // empty comment.
        if (orvik_typeIsA(token, text, ORVIK_TYPE_NULL) == 0 || comment == "null")
            DeleteImageProperty(image, "Comment");
        else
            SetImageProperty(image, "Comment", comment.c_str());
        return 0;
    }
    if (is("data") || is("bytes")) {
        Exception exception;
        std::string bytes;
        // The record's settings go along, so a quality chosen in an earlier convert or mogrify
        // command applies here too.
        if (!Encode(token, record->info, image, bytes, exception.info))
            return updateErrorInfo(token, exception.info);
        return ReturnBytes(token, bytes);
    }
    if (is("describe")) return Describe(token, image);
    if (is("pixel")) return Pixel(token, image);
    return 0;
}

// ---- Transforms.

// A new image from ImageMagick replaces the list; none reports the error.
int Took(void* token, ImageRecord* record, Image* image, ExceptionInfo* exception) {
    // On failure the old list stays in the record, so a failed transform leaves the value usable.
    // On success the whole list is replaced: operators that work on one frame, such as crop or
    // rotate, turn a list of five frames into one image.
    if (!image) return updateErrorInfo(token, exception);
    Replace(token, record, image);
    return 0;
}

// An in-place operation's end: the image's own error record.
int InPlace(void* token, Image* image) {
    // Operations that change the pixels directly have no new image whose absence would tell of an
    // error, so the image's own record is read. Warnings count here, whereas Took asks only
    // whether there is an image.
    if (image->exception.severity == UndefinedException) return 0;
    return updateErrorInfo(token, &image->exception);
}

int Crop(void* token, ImageRecord* record) {
    Image* image = record->images;
    if (Count(token) < 1) return Fail(token, "Crop member takes at least one parameter.", -1);
    std::string text;
    // The area starts as the whole image at offset 0,0, and keywords change only their part. An
    // 800x600 image without a page offset, cropped with -left=100 alone, asks for 800x600+100+0,
    // and CropImage cuts that to 700x600.
    RectangleInfo area{image->columns, image->rows, 0, 0};
    // The fields are unsigned, so a negative size is raised to 0 first; cast directly, it would
    // become enormous. Offsets may be negative.
    if (Keyword(token, "-width", text)) area.width = static_cast<size_t>(std::max(0L, IntOf(text)));
    if (Keyword(token, "-height", text)) area.height = static_cast<size_t>(std::max(0L, IntOf(text)));
    if (Keyword(token, "-left", text)) area.x = IntOf(text);
    if (Keyword(token, "-top", text)) area.y = IntOf(text);
    Exception exception;
    return Took(token, record, CropImage(image, &area, exception.info), exception.info);
}

int Rotate(void* token, ImageRecord* record) {
    Image* image = record->images;
    std::string text;
    double const angle = PositionalText(token, 0, text) ? DecimalOf(text) : 0.0;
    // The operator takes the corner colour from the image itself, so the colour is changed for
    // this one call and kept here for restoring.
    PixelPacket const background = image->background_color;
    std::string color;
    Exception exception;
    if (Keyword(token, "-bgcolor", color) && !color.empty()) {
        // An unknown colour gives only a warning message, and the rotation goes on.
        if (!QueryColorCompliance(color.c_str(), AllCompliance, &image->background_color, exception.info))
            orvik_setResultMessage(token, "Warning: could not set image background color.");
    }
    // The sign is reversed: an angle of 90 on the page asks ImageMagick for -90.
    Image* turned = RotateImage(image, -angle, exception.info);
    // Restored even when the rotation failed, and copied to the new image, so later operations do
    // not inherit the corner colour.
    image->background_color = background;
    if (turned) turned->background_color = background;
    return Took(token, record, turned, exception.info);
}

int Scale(void* token, ImageRecord* record) {
    Image* image = record->images;
    std::string wText, hText;
    bool const hasW = Keyword(token, "-width", wText);
    bool const hasH = Keyword(token, "-height", hText);
    double const w = hasW ? DecimalOf(wText) : 0.0;
    double const h = hasH ? DecimalOf(hText) : 0.0;
    double const columns = static_cast<double>(image->columns);
    double const rows = static_cast<double>(image->rows);
    // Four cases follow, by whether a height is given and whether it, or else the width, carries a
    // percent sign. A missing dimension is derived so that the proportions stay.
    double width = w, height = 0;
    if (!hasH) {
        if (w < 1) {
            orvik_setResultMessage(
                token, "Scale member tag takes at least one dimension parameter (-height and/or -width)");
            return 0;
        }
        // For an 800x600 image "-width=50%" gives 400x300, and "-width=400" gives 400 / 800 * 600
        // = 300 rows.
        if (wText.find('%') != std::string::npos) {
            width = w * columns * 0.01;
            height = w * rows * 0.01;
        } else {
            height = w / columns * rows;
        }
    } else if (hText.find('%') != std::string::npos) {
        // A percent sign in the height makes both numbers percentages. For 800x600, -width=50 with
        // -height=25% gives 400x150; without a width the height's 25 serves for both and gives
        // 200x150.
        width = (w != 0 ? w : h) * columns * 0.01;
        height = h * rows * 0.01;
    } else {
        height = h;
        // A given width is used as it stands. Without one, -height=300 on 800x600 gives 300 / 600
        // * 800 = 400 columns.
        if (w == 0) width = h / rows * columns;
    }
    // Fractions are cut off, so 0.9 becomes 0. A size that is zero or negative leaves the image
    // unchanged and answers 0.
    auto const cols = static_cast<long>(width);
    auto const rowCount = static_cast<long>(height);
    if (cols <= 0 || rowCount <= 0) return 0;
    Exception exception;
    Image* scaled = nullptr;
    if (Has(token, "-sample"))
        scaled = SampleImage(image, static_cast<size_t>(cols), static_cast<size_t>(rowCount), exception.info);
    else if (Has(token, "-thumbnail"))
        scaled =
            ThumbnailImage(image, static_cast<size_t>(cols), static_cast<size_t>(rowCount), exception.info);
    else
        scaled = ScaleImage(image, static_cast<size_t>(cols), static_cast<size_t>(rowCount), exception.info);
    return Took(token, record, scaled, exception.info);
}

int BlurOrSharpen(void* token, ImageRecord* record, bool sharpen) {
    enum Mode { kBlur, kSharpen, kGaussian, kMotion, kUnsharp } mode = sharpen ? kSharpen : kBlur;
    // A radius of 0 lets ImageMagick choose one that suits sigma.
    double radius = 0.0, sigma = 1.0, angle = 0.0, amount = 0.0, threshold = 0.0;
    int const count = Count(token);
    for (int i = 0; i < count; ++i) {
        std::string name, text;
        Variant* value = Param(token, i);
        // A flag such as -gaussian may come as plain text instead of a pair, so its text is taken
        // as the name. The old value text is cleared, as PairOf leaves it alone.
        if (!PairOf(token, value, name, text)) {
            name = TextOf(token, value);
            text.clear();
        }
        char const* n = name.c_str();
        if (strcasecmp(n, "-radius") == 0) {
            radius = DecimalOf(text);
        } else if (strcasecmp(n, "-sigma") == 0) {
            sigma = DecimalOf(text);
        } else if (strcasecmp(n, "-gaussian") == 0) {
            mode = kGaussian;
        } else if (strcasecmp(n, "-angle") == 0 || strcasecmp(n, "-amount") == 0) {
            // One number fills both variables, and the mode decides which is used. The mode
            // reached so far matters, so the order of parameters does too: sharpen with
            // -amount=1.5 becomes an unsharp mask, but not after -gaussian. Blur with -angle=45
            // becomes a motion blur even after -gaussian, while a later -gaussian changes it back.
            // Blur ignores -amount.
            angle = amount = DecimalOf(text);
            if (strcasecmp(n, "-amount") == 0 && mode == kSharpen) mode = kUnsharp;
            if (strcasecmp(n, "-angle") == 0 && mode != kSharpen && mode != kUnsharp) mode = kMotion;
        } else if (strcasecmp(n, "-threshold") == 0) {
            threshold = DecimalOf(text);
            // A threshold exists only for the unsharp mask, so it turns a plain sharpen into one;
            // in the other modes it has no effect.
            if (mode == kSharpen) mode = kUnsharp;
        }
    }
    Image* image = record->images;
    Exception exception;
    Image* result = nullptr;
    switch (mode) {
        case kBlur:
            result = BlurImage(image, radius, sigma, exception.info);
            break;
        case kSharpen:
            result = SharpenImage(image, radius, sigma, exception.info);
            break;
        case kGaussian:
            result = GaussianBlurImage(image, radius, sigma, exception.info);
            break;
        case kMotion:
            result = MotionBlurImage(image, radius, sigma, angle, exception.info);
            break;
        case kUnsharp:
            result = UnsharpMaskImage(image, radius, sigma, amount, threshold, exception.info);
            break;
    }
    return Took(token, record, result, exception.info);
}

size_t QualityOf(std::string const& text) {
    long const value = IntOf(text);
    // Wraps any number into 1 to 100: 75 stays 75, 0 becomes 100, 101 becomes 1 and -5 becomes 95.
    // The added 100 is needed because C++ remainders of negative numbers are negative. The result
    // is never 0, which Encode would read as "no quality given".
    long const wrapped = ((value - 1) % 100 + 100) % 100;
    return static_cast<size_t>(wrapped + 1);
}

// A second parameter named -quality.
bool QualityParam(void* token, size_t& quality) {
    std::string name, text;
    // Looks at index 1 only, so the keyword has to follow the format or path directly. On false
    // the caller's quality stays.
    if (!PairOf(token, Param(token, 1), name, text) || strcasecmp(name.c_str(), "-quality") != 0)
        return false;
    quality = QualityOf(text);
    return true;
}

int Convert(void* token, ImageRecord* record) {
    std::string format;
    if (!PositionalText(token, 0, format) || format.size() < 2 || format.size() > 31)
        return Fail(token, "Convert member tag takes at least 1 parameter (image format string)",
                    kErrInvalid);
    Exception exception;
    MagickInfo const* known = GetMagickInfo(format.c_str(), exception.info);
    // A format that ImageMagick can only read has no encoder and is refused before anything
    // changes.
    if (!known || !known->encoder) {
        char message[128];
        std::snprintf(message, sizeof message, "Unsupported ImageMagick format: %s", format.c_str());
        return Fail(token, message, kErrInvalid);
    }
    // Drops what the lookup may have recorded, so that a later failure reports its own error.
    ClearMagickException(exception.info);
    Image* image = record->images;
    char oldFormat[MaxTextExtent];
    CopyMagickString(oldFormat, image->magick, MaxTextExtent);
    // Fresh settings, not a clone of the record's: apart from the quality given here, earlier
    // settings do not carry over.
    ImageInfo* info = MemorySettings();
    size_t quality = 0;
    if (QualityParam(token, quality)) info->quality = quality;
    // The format is set on every frame as well as in the settings. It is undone on both failure
    // paths below, so a failed conversion leaves the value in its old format.
    for (Image* frame = image; frame; frame = GetNextImageInList(frame))
        CopyMagickString(frame->magick, format.c_str(), MaxTextExtent);
    CopyMagickString(info->magick, format.c_str(), MaxTextExtent);
    std::string bytes;
    if (!Encode(token, info, image, bytes, exception.info)) {
        for (Image* frame = image; frame; frame = GetNextImageInList(frame))
            CopyMagickString(frame->magick, oldFormat, MaxTextExtent);
        DestroyImageInfo(info);
        return updateErrorInfo(token, exception.info);
    }
    ImageInfo* decodeInfo = MemorySettings();
    // The encoded bytes are decoded again, so the value holds what the format really keeps: after
    // a conversion to JPEG its pixels show the compression.
    Image* converted = Decode(token, decodeInfo, bytes, exception.info);
    DestroyImageInfo(decodeInfo);
    if (!converted) {
        for (Image* frame = image; frame; frame = GetNextImageInList(frame))
            CopyMagickString(frame->magick, oldFormat, MaxTextExtent);
        DestroyImageInfo(info);
        return updateErrorInfo(token, exception.info);
    }
    // The decoded frames have no path, so they take the old image's. This has to happen before
    // Replace destroys that image.
    for (Image* frame = converted; frame; frame = GetNextImageInList(frame))
        CopyMagickString(frame->filename, image->filename, MaxTextExtent);
    Replace(token, record, converted);
    ImageInfo* old = record->info;
    // The new settings stay with the value, so "data" and "save" go on using the chosen quality.
    record->info = info;
    if (old) DestroyImageInfo(old);
    return 0;
}

int Composite(void* token, ImageRecord* record) {
    Variant* other = nullptr;
    if (!Positional(token, 0, other) || orvik_typeIsA2(token, other, kImage) != 0)
        return Fail(token, "First tag parameter must be Image type or variable.", kErrNoParam);
    ImageRecord* overlay = RecordOf(other);
    if (!overlay || !overlay->images)
        return Fail(token, "Could not retrieve second image data.", kErrNoParam);
    std::string text;
    CompositeOperator op = OverCompositeOp;
    // No match leaves Over in place, without an error.
    if (Keyword(token, "-op", text))
        for (CompositeName const& entry : kCompositeOps)
            if (strcasecmp(entry.name, text.c_str()) == 0) op = entry.op;
    long const left = Keyword(token, "-left", text) ? IntOf(text) : 0;
    long const top = Keyword(token, "-top", text) ? IntOf(text) : 0;
    Image* source = overlay->images;
    Image* copy = nullptr;
    if (Keyword(token, "-opacity", text)) {
        Exception exception;
        // SetImageOpacity writes into the pixels, and the overlay belongs to another value on the
        // page, so a detached copy takes the change. Being detached, it can be destroyed alone
        // afterwards.
        copy = CloneImage(source, 0, 0, MagickTrue, exception.info);
        Image* target = copy ? copy : source;
        // The text is a fraction of the 16-bit range: 0 is opaque and 1.0 gives 65535, fully
        // transparent. ClampToQuantum holds numbers outside that range at its ends.
        SetImageOpacity(target, ClampToQuantum(DecimalOf(text) * 65535.0));
        source = target;
    }
    CompositeImage(record->images, op, source, left, top);
    if (copy) DestroyImage(copy);
    record->changed = 0;
    return InPlace(token, record->images);
}

int Contrast(void* token, ImageRecord* record) {
    std::string text;
    // Only the plain text "false", in any letter case, lowers the contrast; a missing parameter or
    // any other text raises it.
    bool const sharpen = !(PositionalText(token, 0, text) && strcasecmp(text.c_str(), "false") == 0);
    ContrastImage(record->images, sharpen ? MagickTrue : MagickFalse);
    record->changed = 0;
    return InPlace(token, record->images);
}

int Modulate(void* token, ImageRecord* record) {
    std::string b, s, h;
    if (!PositionalText(token, 0, b) || !PositionalText(token, 1, s) || !PositionalText(token, 2, h))
        return Fail(
            token,
            "Modulate tag takes three integer parameters: brightness, saturation and hue (original = 100).",
            kErrInvalid);
    // Large enough for any three numbers: 20 characters each at most, two commas and the closing
    // zero make 63.
    char text[96];
    std::snprintf(text, sizeof text, "%ld,%ld,%ld", IntOf(b), IntOf(s), IntOf(h));
    ModulateImage(record->images, text);
    record->changed = 0;
    return InPlace(token, record->images);
}

std::string Offset(std::string const& text) {
    // A geometry needs a sign before each offset: "10" becomes "+10", "-5" stays and a missing
    // offset becomes "+0". Left 10 with no top thus gives "+10+0".
    if (text.empty()) return "+0";
    return text[0] == '+' || text[0] == '-' ? text : "+" + text;
}

int Annotate(void* token, ImageRecord* record) {
    if (hasX11 == 0) return Fail(token, "Library not found: /usr/X11R6/lib/libXext.6.dylib", -1);
    std::string text;
    if (Count(token) < 2 || !PositionalText(token, 0, text) || text.empty())
        return Fail(token, "Annotate tag takes at least two parameters (text and position).", kErrInvalid);
    Image* image = record->images;
    // The drawing settings start from the value's own settings. They are a separate object,
    // destroyed on every way out below.
    DrawInfo* draw = CloneDrawInfo(record->info, nullptr);
    CloneString(&draw->text, text.c_str());
    std::string font, size, color, left, top;
    if (!Keyword(token, "-font", font) || font.empty()) font = kDefaultFont;
    // The name "System" is never passed on: ImageMagick's own default font is used then.
    if (strcasecmp(font.c_str(), kDefaultFont) != 0) {
        // A font ImageMagick knows by name, else a font file of the page's, which the user must be
        // allowed to read ("@file" included: ImageMagick would read any file so named).
        Exception lookup;
        bool const known = font[0] != '@' && GetTypeInfo(font.c_str(), lookup.info) != nullptr;
        if (!known) {
            if (font[0] == '@') font.erase(0, 1);
            // On success `font` holds the resolved path, so the file ImageMagick opens is the one
            // whose rights were checked.
            if (ResolveFileName(token, font, kSecureRead) != 0) {
                DestroyDrawInfo(draw);
                return Fail(token, "Operation not allowed: read file.", kErrNoPermission);
            }
        }
        CloneString(&draw->font, font.c_str());
    }
    draw->pointsize = Keyword(token, "-size", size) ? DecimalOf(size) : 14.0;
    Exception exception;
    if (Keyword(token, "-color", color)) {
        // An unreadable colour gives a warning message only, and the text is still drawn.
        if (!QueryColorCompliance(color.c_str(), AllCompliance, &draw->fill, exception.info))
            orvik_setResultMessage(token, "Warning: could not set text color.");
    } else {
        QueryColorCompliance("white", AllCompliance, &draw->fill, exception.info);
    }
    draw->text_antialias = Has(token, "-aliased") ? MagickTrue : MagickFalse;
    Keyword(token, "-left", left);
    Keyword(token, "-top", top);
    // Absent keywords leave the texts empty, which Offset turns into "+0".
    std::string const geometry = Offset(left) + Offset(top);
    CloneString(&draw->geometry, geometry.c_str());
    if (!AnnotateImage(image, draw)) std::puts("ImageMagic error: Could not annotate the image.");
    DestroyDrawInfo(draw);
    record->changed = 0;
    return InPlace(token, image);
}

// The extension of the path's last component, or "".
std::string ExtensionOf(std::string const& path) {
    // The last component is cut out first, so a dot in a folder name does not count: "/a.b/pic"
    // gives "", and "/a/pic.tar.gz" gives "gz".
    std::size_t const slash = path.rfind('/');
    std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t const dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

int Save(void* token, ImageRecord* record) {
    std::string path;
    if (!PositionalText(token, 0, path) || path.empty())
        return Fail(token, "Invalid pathname", kErrInvalidPath);
    std::string resolved;
    // Asks for the right to create, also when the file exists and will be overwritten.
    int const rc = CheckedPath(token, path, kSecureCreate, resolved);
    if (rc == kErrInvalidPath) return Fail(token, "Invalid pathname", kErrInvalidPath);
    if (rc != 0) return Fail(token, "Operation not allowed: create file.", kErrNoPermission);
    Image* image = record->images;
    ImageInfo* info = record->info ? CloneImageInfo(record->info) : AcquireImageInfo();
    info->affirm = MagickFalse;  // the extension chooses the format
    size_t quality = 0;
    if (QualityParam(token, quality)) info->quality = quality;
    char format[MaxTextExtent];
    // Saving must not change the value's format, so the first frame's format is kept here and
    // given back to all frames after encoding.
    CopyMagickString(format, image->magick, MaxTextExtent);
    Exception exception;
    std::string const extension = ExtensionOf(resolved);
    char wanted[MaxTextExtent] = {0};
    if (!extension.empty() && extension.size() < 32) {
        MagickInfo const* known = GetMagickInfo(extension.c_str(), exception.info);
        // The extension counts only if ImageMagick can write that format. For "photo.xyz" `wanted`
        // stays empty, and the image is written in its current format under that name.
        if (known && known->encoder) CopyMagickString(wanted, extension.c_str(), MaxTextExtent);
        ClearMagickException(exception.info);
    }
    CopyMagickString(info->magick, wanted[0] ? wanted : format, MaxTextExtent);
    for (Image* frame = image; frame; frame = GetNextImageInList(frame))
        CopyMagickString(frame->magick, info->magick, MaxTextExtent);
    std::string bytes;
    bool const encoded = Encode(token, info, image, bytes, exception.info);
    DestroyImageInfo(info);
    // Restored before the result is tested, so both outcomes leave the frames alike.
    for (Image* frame = image; frame; frame = GetNextImageInList(frame))
        CopyMagickString(frame->magick, format, MaxTextExtent);
    if (!encoded) return updateErrorInfo(token, exception.info);
    // The file is touched only after encoding succeeded, so an encoder error leaves an existing
    // file intact.
    if (!WriteFileBytes(resolved, bytes.data(), bytes.size(), 0664)) {
        char message[1200];
        std::snprintf(message, sizeof message, "ImageMagick error (%d): %s: %s", FileOpenError,
                      "unable to write file", resolved.c_str());
        orvik_setResultMessage(token, message);
        orvik_setResultCode(token, FileOpenError);
        return FileOpenError;
    }
    // Set only after the bytes are written: "file" then answers the new path, and after a failed
    // write still the old one.
    for (Image* frame = image; frame; frame = GetNextImageInList(frame))
        CopyMagickString(frame->filename, resolved.c_str(), MaxTextExtent);
    return 0;
}

// ---- Command lines.

enum class Command { kMogrify, kMontage, kComposite };

// Options a command line may use, with the number of values each takes; `path` values are files of
// the page's, read through the file rights. Any other option is refused.
struct AllowedOption {
    char const* name;
    // How many of the following arguments belong to the option. A wrong number would make the
    // parser in RunCommand take a value for a file, or a file for a value.
    int values;
    // Values so marked go through ResolveFileName and are passed on as resolved paths.
    bool path;
};

// Names stand without their sign, as RunCommand skips it, and are compared without regard to
// letter case. The "+" form of an option is found by the same entry.
constexpr AllowedOption kMogrifyOptions[] = {
    {"adaptive-resize", 1, false},
    {"adaptive-sharpen", 1, false},
    {"auto-gamma", 0, false},
    {"auto-level", 0, false},
    {"auto-orient", 0, false},
    {"background", 1, false},
    {"blur", 1, false},
    {"border", 1, false},
    {"bordercolor", 1, false},
    {"brightness-contrast", 1, false},
    {"channel", 1, false},
    {"charcoal", 1, false},
    {"chop", 1, false},
    {"colorize", 1, false},
    {"colors", 1, false},
    {"colorspace", 1, false},
    {"contrast", 0, false},
    {"contrast-stretch", 1, false},
    {"crop", 1, false},
    {"density", 1, false},
    {"depth", 1, false},
    {"despeckle", 0, false},
    {"edge", 1, false},
    {"emboss", 1, false},
    {"enhance", 0, false},
    {"equalize", 0, false},
    {"extent", 1, false},
    {"fill", 1, false},
    {"filter", 1, false},
    {"flip", 0, false},
    {"flop", 0, false},
    {"font", 1, true},
    {"frame", 1, false},
    {"fuzz", 1, false},
    {"gamma", 1, false},
    {"gaussian-blur", 1, false},
    {"geometry", 1, false},
    {"gravity", 1, false},
    {"implode", 1, false},
    {"interlace", 1, false},
    {"interpolate", 1, false},
    {"level", 1, false},
    {"linear-stretch", 1, false},
    {"magnify", 0, false},
    {"mattecolor", 1, false},
    {"median", 1, false},
    {"minify", 0, false},
    {"modulate", 1, false},
    {"monochrome", 0, false},
    {"motion-blur", 1, false},
    {"negate", 0, false},
    {"normalize", 0, false},
    {"opaque", 1, false},
    {"paint", 1, false},
    {"pointsize", 1, false},
    {"posterize", 1, false},
    {"profile", 1, true},
    {"quality", 1, false},
    {"raise", 1, false},
    {"repage", 1, false},
    {"resample", 1, false},
    {"resize", 1, false},
    {"roll", 1, false},
    {"rotate", 1, false},
    {"sample", 1, false},
    {"scale", 1, false},
    {"sepia-tone", 1, false},
    {"shade", 1, false},
    {"sharpen", 1, false},
    {"shave", 1, false},
    {"sigmoidal-contrast", 1, false},
    {"solarize", 1, false},
    {"splice", 1, false},
    {"spread", 1, false},
    {"strip", 0, false},
    {"swirl", 1, false},
    {"texture", 1, true},
    {"threshold", 1, false},
    {"thumbnail", 1, false},
    {"tint", 1, false},
    {"transparent", 1, false},
    {"transpose", 0, false},
    {"transverse", 0, false},
    {"trim", 0, false},
    {"type", 1, false},
    {"unsharp", 1, false},
    {"vignette", 1, false},
    {"wave", 1, false},
};

// Each command has its own table because one name can differ between them: "tile" takes a value
// here and none for composite.
constexpr AllowedOption kMontageOptions[] = {
    {"background", 1, false}, {"border", 1, false},    {"bordercolor", 1, false}, {"colors", 1, false},
    {"colorspace", 1, false}, {"depth", 1, false},     {"fill", 1, false},        {"font", 1, true},
    {"frame", 1, false},      {"geometry", 1, false},  {"gravity", 1, false},     {"mattecolor", 1, false},
    {"mode", 1, false},       {"pointsize", 1, false}, {"quality", 1, false},     {"resize", 1, false},
    {"shadow", 0, false},     {"texture", 1, true},    {"tile", 1, false},        {"title", 1, false},
};

constexpr AllowedOption kCompositeOptions[] = {
    {"blend", 1, false},   {"colors", 1, false},    {"colorspace", 1, false}, {"compose", 1, false},
    {"depth", 1, false},   {"dissolve", 1, false},  {"geometry", 1, false},   {"gravity", 1, false},
    {"quality", 1, false}, {"resize", 1, false},    {"stegano", 1, false},    {"stereo", 1, false},
    {"tile", 0, false},    {"watermark", 1, false},
};

// The table's length is deduced from the array, so an entry can be added without changing a count.
template <std::size_t N>
AllowedOption const* FindOption(AllowedOption const (&table)[N], char const* name) {
    for (AllowedOption const& option : table)
        if (strcasecmp(option.name, name) == 0) return &option;
    return nullptr;
}

AllowedOption const* Allowed(Command command, char const* name) {
    switch (command) {
        case Command::kMogrify:
            return FindOption(kMogrifyOptions, name);
        case Command::kMontage:
            return FindOption(kMontageOptions, name);
        case Command::kComposite:
            return FindOption(kCompositeOptions, name);
    }
    return nullptr;
}

struct Argv {
    int argc = 0;
    char** argv = nullptr;
    // StringToArgv allocates each string and the array with ImageMagick's allocator, so both are
    // released through it, the strings first. RunCommand's early returns depend on this.
    ~Argv() {
        if (argv) {
            for (int i = 0; i < argc; ++i) RelinquishMagickMemory(argv[i]);
            RelinquishMagickMemory(argv);
        }
    }
    Argv() = default;
    Argv(Argv const&) = delete;
    Argv& operator=(Argv const&) = delete;
};

// A file argument of the page's that ImageMagick would read in a way of its own: a frame or pattern
// suffix, a list file.
bool SpecialFileText(std::string const& text) {
    // The characters are refused anywhere in the text, so an ordinary file named "100%.png" cannot
    // be used either.
    return text.empty() || text[0] == '@' || text.find('[') != std::string::npos ||
           text.find('%') != std::string::npos;
}

// The command's output file, readable only by the server: a new name in the private folder.
bool TemporaryOutput(std::string& out) {
    std::string pattern = gPrivateFolder + "/out-XXXXXX.miff";
    if (gPrivateFolder.empty()) return false;
    // The 5 is the length of ".miff", which stays behind the six replaced characters. The file is
    // created at once, so the name is taken; ImageMagick later writes to it by name.
    int const fd = mkstemps(pattern.data(), 5);
    if (fd < 0) return false;
    ::close(fd);
    out = pattern;
    return true;
}

// The line is split, every argument is checked and collected, and only then does a command run.
// Mogrify changes the value's own image; montage and composite read files only, and their output
// takes the place of the value's image.
int RunCommand(void* token, ImageRecord* record) {
    std::string line;
    if (!PositionalText(token, 0, line))
        return Fail(token, "Command member tag takes single string parameter (command line arguments).", -1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    line.erase(0, start);
    Command command;
    // Only the first letters are compared, without regard to case.
    if (strncasecmp(line.c_str(), "mogrify", 7) == 0)
        command = Command::kMogrify;
    else if (strncasecmp(line.c_str(), "montage", 7) == 0)
        command = Command::kMontage;
    else if (strncasecmp(line.c_str(), "composite", 9) == 0)
        command = Command::kComposite;
    else
        return Fail(token, "Execute tag supports the following commands: mogrify, montage and composite.",
                    -1);

    Argv split;
    split.argv = StringToArgv(line.c_str(), &split.argc);
    if (!split.argv)
        return Fail(token, "Could not convert command string to command line arguments.", kErrNoMemory);
    // StringToArgv's first element is a program name, the second the command word.
    std::vector<std::string> arguments;
    int files = 0;
    for (int i = 2; i < split.argc; ++i) {
        std::string const argument = split.argv[i] ? split.argv[i] : "";
        // A lone "-" is too short for an option and is treated as a file argument, which has to
        // pass the path check.
        bool const option = argument.size() > 1 && (argument[0] == '-' || argument[0] == '+');
        if (option) {
            AllowedOption const* allowed = Allowed(command, argument.c_str() + 1);
            if (!allowed) {
                char message[300];
                // The precision cuts the option to 200 characters, so the sentence around it fits
                // into the buffer.
                std::snprintf(message, sizeof message, "The command-line option %.200s is not allowed.",
                              argument.c_str());
                return Fail(token, message, kErrInvalid);
            }
            arguments.push_back(argument);
            // A "+" form takes no value.
            int const values = argument[0] == '+' ? 0 : allowed->values;
            for (int v = 0; v < values; ++v) {
                // Moves the outer loop's index, so a value is never examined as an option: in
                // "-roll -10+5" the second word is taken as the value. A value missing at the end
                // of the line just ends the loop.
                if (++i >= split.argc) break;
                std::string value = split.argv[i] ? split.argv[i] : "";
                if (!value.empty() && value[0] == '@') {
                    return Fail(token, "The command-line option values may not name a list file (@).",
                                kErrInvalid);
                }
                if (allowed->path && ResolveFileName(token, value, kSecureRead) != 0)
                    return Fail(token, "Operation not allowed: read file.", kErrNoPermission);
                arguments.push_back(value);
            }
            continue;
        }
        if (command == Command::kMogrify) continue;  // the transform works on the value's image only
        std::string file = argument;
        if (SpecialFileText(file) || ResolveFileName(token, file, kSecureRead) != 0)
            return Fail(token, "Operation not allowed: read file.", kErrNoPermission);
        arguments.push_back(file);
        ++files;
    }
    // The files are the overlay, the base and perhaps a mask. The output is not among them; it is
    // added below.
    if (command == Command::kComposite && (files < 2 || files > 3))
        return Fail(token, "Composite command accepts minimum 2 and maximum 3 file arguments.", -1);
    if (static_cast<int>(arguments.size()) + 1 < 2)
        return Fail(token, "Execute tag command-line parameters should contain at least two arguments.", -1);

    Exception exception;
    if (command == Command::kMogrify) {
        // The pointers lead into the strings of `arguments`, which must not change until the calls
        // are done. No command word is put in front here, unlike below.
        std::vector<char const*> argv;
        for (std::string const& argument : arguments) argv.push_back(argument.c_str());
        // Settings (-density, -quality, -fill, ...) go into the value's settings, which the
        // operators then read and later members keep.
        MogrifyImageInfo(record->info, static_cast<int>(argv.size()), argv.data(), exception.info);
        // The list's address is passed because operators may replace the images. The record then
        // holds the new list, so it is read again afterwards and not from an earlier copy.
        MogrifyImages(record->info, MagickFalse, static_cast<int>(argv.size()), argv.data(), &record->images,
                      exception.info);
        record->changed = 0;
        // An OptionError alone does not end the command here; InPlace still reports what the image
        // itself recorded.
        if (exception.info->severity != UndefinedException && exception.info->severity != OptionError)
            return updateErrorInfo(token, exception.info);
        return InPlace(token, record->images);
    }

    std::string output;
    if (!TemporaryOutput(output)) return Fail(token, "Could not create a temporary file.", -1);
    // These two commands expect a whole command line: the command word first and the output file
    // last.
    std::vector<std::string> all = {command == Command::kMontage ? "montage" : "composite"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(output);
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    // The closing null is not counted, since the calls take the number from `all`.
    argv.push_back(nullptr);
    ImageInfo* info = MemorySettings();
    CopyMagickString(info->filename, output.c_str(), MaxTextExtent);
    MagickBooleanType ok;
    {
        Blobber hold(token);
        ok = command == Command::kMontage ? MontageImageCommand(info, static_cast<int>(all.size()),
                                                                argv.data(), nullptr, exception.info)
                                          : CompositeImageCommand(info, static_cast<int>(all.size()),
                                                                  argv.data(), nullptr, exception.info);
    }
    DestroyImageInfo(info);
    std::string bytes;
    // The result is read into memory first, and the file is removed before any return below,
    // whether or not the command worked. That also leaves the private folder empty for its removal
    // at exit.
    bool const read = ok && ReadFileBytes(output, bytes);
    ::unlink(output.c_str());
    // Warnings lie below ErrorException and do not stop the command; errors do, even when the call
    // itself answered true.
    if (!ok || exception.info->severity >= ErrorException) return updateErrorInfo(token, exception.info);
    if (!read) return Fail(token, "Could not load image. Make sure the filepathname is correct.", -1);
    ImageInfo* decodeInfo = MemorySettings();
    Image* result = Decode(token, decodeInfo, bytes, exception.info);
    DestroyImageInfo(decodeInfo);
    return Took(token, record, result, exception.info);
}

int im_transform(void* token, int) {
    ImageRecord* record = nullptr;
    if (int const rc = SelfRecord(token, record); rc != 0) return rc;
    std::string const name = MemberName(token);
    auto is = [&](char const* member) { return strcasecmp(name.c_str(), member) == 0; };
    // Serves the three operators called directly here; the functions for the other members make
    // their own.
    Exception exception;
    if (is("flipv")) return Took(token, record, FlipImage(record->images, exception.info), exception.info);
    if (is("fliph")) return Took(token, record, FlopImage(record->images, exception.info), exception.info);
    if (is("enhance"))
        return Took(token, record, EnhanceImage(record->images, exception.info), exception.info);
    if (is("crop")) return Crop(token, record);
    if (is("rotate")) return Rotate(token, record);
    if (is("scale")) return Scale(token, record);
    if (is("blur")) return BlurOrSharpen(token, record, false);
    if (is("sharpen")) return BlurOrSharpen(token, record, true);
    if (is("convert")) return Convert(token, record);
    if (is("composite")) return Composite(token, record);
    if (is("contrast")) return Contrast(token, record);
    if (is("modulate")) return Modulate(token, record);
    if (is("annotate")) return Annotate(token, record);
    if (is("save")) return Save(token, record);
    if (is("command") || is("execute")) return RunCommand(token, record);
    return 0;
}

// ---- Start-up.

// The folder of this module's file.
std::string ModuleFolder() {
    Dl_info info{};
    // Any function of this module will do for the lookup, as the address only serves to find the
    // file it was loaded from. An empty answer makes StartMagick use the built-in policy.
    if (!dladdr(reinterpret_cast<void*>(&updateErrorInfo), &info) || !info.dli_fname) return {};
    std::string const file = info.dli_fname;
    std::size_t const slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The module's policy when no file is beside it.
constexpr char kBuiltInPolicy[] =
    "<policymap>"
    "<policy domain=\"resource\" name=\"memory\" value=\"256MiB\"/>"
    "<policy domain=\"resource\" name=\"map\" value=\"512MiB\"/>"
    "<policy domain=\"resource\" name=\"disk\" value=\"1GiB\"/>"
    "<policy domain=\"resource\" name=\"width\" value=\"16KP\"/>"
    "<policy domain=\"resource\" name=\"height\" value=\"16KP\"/>"
    "<policy domain=\"resource\" name=\"area\" value=\"128MP\"/>"
    "<policy domain=\"resource\" name=\"thread\" value=\"1\"/>"
    "<policy domain=\"delegate\" rights=\"none\" pattern=\"*\"/>"
    "<policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>"
    "<policy domain=\"coder\" rights=\"none\" pattern=\"*\"/>"
    "<policy domain=\"coder\" rights=\"read|write\" "
    "pattern=\"{PNG,PNG8,PNG24,PNG32,PNG48,PNG64,JPEG,JPG,PJPEG,GIF,GIF87,BMP,BMP2,BMP3,TIFF,TIF,TIFF64,PTIF,"
    "WEBP,PNM,PBM,PGM,PPM,PAM,PFM,ICO,MIFF}\"/>"
    "</policymap>";

void RemovePrivateFolder() {
    // rmdir removes only an empty folder, which is enough because each command deletes its own
    // output. A file left behind keeps the folder in place.
    if (!gPrivateFolder.empty()) ::rmdir(gPrivateFolder.c_str());
}

void StartMagick() {
    static std::once_flag once;
    std::call_once(once, [] {
        // ImageMagick comes first, since the policy, the limits and the exception records need it.
        // MagickFalse keeps it from installing signal handlers of its own in the server's process.
        MagickCoreGenesis("OrvikService", MagickFalse);
        std::string policy;
        std::string const folder = ModuleFolder();
        if (!folder.empty()) {
            std::ifstream in(folder + "/image_policy.xml");
            std::stringstream text;
            // A file that is missing or unreadable adds nothing, so the text stays empty and the
            // built-in policy is chosen below.
            text << in.rdbuf();
            policy = text.str();
        }
        if (policy.empty()) policy = kBuiltInPolicy;
        Exception exception;
        // A policy file that is not accepted is logged and replaced by the built-in one, so a
        // broken file does not leave the module without that policy.
        if (!SetMagickSecurityPolicy(policy.c_str(), exception.info)) {
            orvik_log(0, "ImageTag: the image policy could not be set (%s); the built-in one is used",
                      exception.info->reason ? exception.info->reason : "");
            SetMagickSecurityPolicy(kBuiltInPolicy, exception.info);
        }
        // Set after the policy: each operation runs on one thread, whatever the policy file asks
        // for.
        SetMagickResourceLimit(ThreadResource, 1);
        char const* temporary = std::getenv("TMPDIR");
        // TMPDIR counts only as an absolute path; a relative one would depend on the process's
        // current folder.
        std::string folderName =
            std::string(temporary && temporary[0] == '/' ? temporary : "/tmp") + "/orvik-image-XXXXXX";
        // mkdtemp writes the final name into the string itself, so `folderName` is the real path
        // afterwards. The removal at exit is registered only once the folder exists.
        if (mkdtemp(folderName.data())) {
            gPrivateFolder = folderName;
            std::atexit(&RemovePrivateFolder);
        }
    });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void registerOrvikModule() {
    // ImageMagick, the policy and the private folder have to be ready before the type is
    // registered, as im_init decodes data as soon as a page creates an image.
    StartMagick();
    orvik_registerTagModule(kModuleName, kImage, &im_init, ORVIK_TAG_TYPE_INITIALIZER | 2, "image type");
    orvik_createSem(nullptr, kImageSem);
}

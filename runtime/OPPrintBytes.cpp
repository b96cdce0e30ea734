/*
 * Turns byte code into a text listing and stores such listings in files. DumpCode joins the two
 * halves: OPPrintBytes fills a buffer, and WriteCodeDump picks a file name and writes the buffer
 * out. The listing steps through the code by the lengths in opBCNames. The writing half remembers,
 * per path, the identity of each file it wrote, and holds gDumpLock from the choice of a name
 * until that identity is recorded.
 */
#include "runtime/OPPrintBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "compiler/CodeBuffer.h"
#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// The longest 64-bit number takes 20 characters with its sign, so 32 bytes leave room for the
// short text in the formats used here.
void AppendF(CharBuffer* out, char const* format, long long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, value);
    out->Append(buf);
}

// A length of -1 stands for NUL-terminated text.
void AppendUTF8(CharBuffer* out, UChar const* text, int length) {
    if (!text) return;
    CharBuffer utf8(text, length, "UTF-8");
    if (utf8.Length() > 0) out->Append(utf8.Data(), static_cast<unsigned int>(utf8.Length()));
}

void AppendConstant(CharBuffer* out, var_list_t_ const* constants, long long index) {
    Variant const* v = nullptr;
    if (constants && index >= 0 && index < static_cast<long long>(constants->size()))
        v = (*constants)[static_cast<unsigned int>(index)].Get();
    // Reached for a missing table, an index out of range and an empty slot alike.
    if (!v) {
        out->Append("INVALID CONSTANT");
        return;
    }
    // A code value, also one behind a reference, is listed by its type name. Keyword strings are
    // listed bare, and other values stand in quotes.
    Variant const* target = v->GetReferenceDeep();
    if (target && target->type == kCodeType) {
        AppendUTF8(out, v->GetTypeName(), -1);
    } else if (v->type == kStringType && (v->flags & kVarKeyword)) {
        icu::UnicodeString const* text = v->text;
        if (text && !text->isBogus()) AppendUTF8(out, text->getBuffer(), text->length());
    } else {
        *out += '\'';
        if (v->type == kStringType) {
            icu::UnicodeString const* text = v->text;
            if (text && !text->isBogus()) AppendUTF8(out, text->getBuffer(), text->length());
        } else {
            AppendUTF8(out, v->GetString(nullptr), -1);
        }
        *out += '\'';
    }
}

// Files this process's dumps wrote, by path, with the identity they had after the write: only those
// may be replaced. A file someone else put there since (even under a recycled inode) has another
// change time.
struct DumpIdentity {
    dev_t device;
    ino_t inode;
    long long changedSec;
    long long changedNsec;
    bool operator==(DumpIdentity const&) const = default;
};
// Guards the map below, which must only be used while this is held.
osCriticalSection gDumpLock;
std::map<std::string, DumpIdentity>& WrittenDumps() {
    static std::map<std::string, DumpIdentity> written;
    return written;
}
DumpIdentity IdentityOf(struct stat const& st) {
    return {st.st_dev, st.st_ino, static_cast<long long>(st.st_ctim.tv_sec),
            static_cast<long long>(st.st_ctim.tv_nsec)};
}

// One write may take only part of the data: if 600 of 1000 bytes are accepted, the loop goes on
// with the other 400. An interrupted call is repeated and does not count as a failure.
bool WriteAll(int fd, char const* data, int length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, static_cast<std::size_t>(length));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<int>(n);
    }
    return true;
}

}  // namespace

void OPPrintBytes(unsigned char const* code, int length, var_list_t_ const* constants,
                  std::list<handler_rec_t> const* handlers, CharBuffer* out, OPDocumentRec const*) {
    if (!out) return;
    for (int at = 0; code && at < length;) {
        opBCName const& row = opBCNames[code[at]];
        AppendF(out, "%lld ", at);
        out->Append(row.name);
        if (row.length > 1) {
            *out += ' ';
            long long operand = 0;
            // Keeps the operand reads inside the code: a 3-byte instruction at 10 in 12 bytes of
            // code would end at 13, so its operand is not read.
            bool present = at + row.length <= length;
            switch (row.length) {
                case 2:
                    if (present) operand = code[at + 1];
                    break;
                case 3:
                    if (present) operand = opReadBE(code + at + 1, 2);
                    break;
                case 5:
                    if (present) operand = opReadJump(code + at + 1);
                    break;
                case 9:
                    // These operands are not decoded and are listed as 0.
                    break;
                default:
                    out->Append("ILLEGAL SIZE");
                    break;
            }
            if (row.jump) {
                // Jumps count from the end of their own instruction: at offset 10 with length 5
                // and operand 20, the target is listed as 35, followed by the raw 20.
                AppendF(out, "%lld", at + row.length + operand);
                out->Append(" # ");
            } else if (code[at] >= bc_pushconst1 && code[at] <= bc_pushconst8) {
                AppendConstant(out, constants, operand);
                out->Append(" # ");
            }
            AppendF(out, "%lld", operand);
        }
        out->Append("\r\n");
        at += row.length;
    }
    if (handlers && !handlers->empty()) {
        out->Append("\r\nHANDLERS\r\nbegin\tend\t\tstart\tlength\r\n");
        for (handler_rec_t const& h : *handlers) {
            char line[96];
            // Four numbers of up to 10 digits with tabs and line end need 49 bytes, so the line
            // fits.
            std::snprintf(line, sizeof line, "%u\t\t%u\t\t%u\t\t%u\r\n", h.begin, h.end, h.start, h.length);
            out->Append(line);
        }
    }
}

std::string CodeDumpFileName(char const* name) {
    std::string file = (name && *name) ? name : "NO_NAME";
    for (char& c : file)
        if (c == '/' || c == '\\' || c == ':' || c == '>') c = '_';
    // Each hit is overwritten with characters that cannot match again, so the search ends; "..."
    // becomes "__.".
    for (std::size_t at = file.find(".."); at != std::string::npos; at = file.find("..", at))
        file.replace(at, 2, "__");
    // Keep room for a number and the extension within the usual 255-byte name limit.
    if (file.size() > 200) file.resize(200);
    return file + ".txt";
}

int WriteCodeDump(char const* folder, char const* name, CharBuffer const& listing, std::string* written) {
    if (!folder || !*folder) return kErrInvalidParam;
    if (::mkdir(folder, 0775) != 0 && errno != EEXIST) return osGetOSError(kErrFile);
    struct stat st;
    // mkdir also reports EEXIST for a file or a link. lstat does not follow links, so a link to a
    // folder is refused by the next test.
    if (::lstat(folder, &st) != 0) return osGetOSError(kErrFile);
    if (!S_ISDIR(st.st_mode)) return kErrFile;

    std::string base = CodeDumpFileName(name);
    // Takes off the ".txt" again so that the number can go before it.
    std::string stem = base.substr(0, base.size() - 4);
    osCriticalSectionGuard guard(gDumpLock);
    // Tries "x.txt", then "x-1.txt" up to "x-99.txt", and gives up after these 100 names.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path =
            std::string(folder) + "/" + (attempt == 0 ? base : stem + "-" + std::to_string(attempt) + ".txt");
        // O_EXCL makes the check for an existing file and the creation one step, so a file that
        // appears in between is not opened by mistake.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
        if (fd < 0 && errno == EEXIST) {
            auto known = WrittenDumps().find(path);
            if (known == WrittenDumps().end()) continue;  // someone else's file: try the next name
            // Opened without O_TRUNC, because the content must stay untouched until the identity
            // of the opened file has been compared with the recorded one.
            fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat fst;
            if (fd >= 0 &&
                (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || !(IdentityOf(fst) == known->second))) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) {
                // The path no longer holds the file this process wrote, so it is forgotten and the
                // next name is tried.
                WrittenDumps().erase(known);
                continue;
            }
            // Without this, a shorter listing would leave the tail of the previous one behind it.
            if (::ftruncate(fd, 0) != 0) {
                ::close(fd);
                return osGetOSError(kErrFile);
            }
        } else if (fd < 0) {
            return osGetOSError(kErrFile);
        }
        bool ok = WriteAll(fd, listing.Data(), listing.Length());
        struct stat fst;
        // The identity is read after the write, since writing moves the change time. If the write
        // or fstat fails, the path is forgotten and a later dump will not replace that file.
        if (ok && ::fstat(fd, &fst) == 0)
            WrittenDumps()[path] = IdentityOf(fst);
        else
            WrittenDumps().erase(path);
        ::close(fd);
        if (!ok) return kErrFile;
        if (written) *written = path;
        return 0;
    }
    return kErrFile;
}

void DumpCode(OPExecState* s) {
    if (!s) return;
    CharBuffer listing;
    OPPrintBytes(s->code, static_cast<int>(s->end), s->constants, s->handlers, &listing, s->document);
    CharBuffer name;
    // Without a name the buffer stays empty and null is passed on, which gives the "NO_NAME" file.
    if (s->name) name = CharBuffer(s->name, -1, "UTF-8");
    std::string path;
    if (WriteCodeDump(kCodeDumpFolder, name.Length() > 0 ? name.Data() : nullptr, listing, &path) == 0)
        std::printf("DUMPING CODE TO %s\n", path.c_str());
}

}  // namespace orvik

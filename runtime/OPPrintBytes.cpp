#include "runtime/OPPrintBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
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

void AppendF(CharBuffer* out, char const* format, long long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, value);
    out->Append(buf);
}

void AppendUTF8(CharBuffer* out, UChar const* text, int length) {
    if (!text) return;
    CharBuffer utf8(text, length, "UTF-8");
    if (utf8.Length() > 0) out->Append(utf8.Data(), static_cast<unsigned int>(utf8.Length()));
}

void AppendConstant(CharBuffer* out, var_list_t_ const* constants, long long index) {
    Variant const* v = nullptr;
    if (constants && index >= 0 && index < static_cast<long long>(constants->size()))
        v = (*constants)[static_cast<unsigned int>(index)].Get();
    if (!v) {
        out->Append("INVALID CONSTANT");
        return;
    }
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

// Files this process's dumps created, by device and inode: only those may be replaced.
osCriticalSection gDumpLock;
std::set<std::pair<dev_t, ino_t>>& CreatedDumps() {
    static std::set<std::pair<dev_t, ino_t>> created;
    return created;
}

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
                    break;
                default:
                    out->Append("ILLEGAL SIZE");
                    break;
            }
            if (row.jump) {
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
            std::snprintf(line, sizeof line, "%u\t\t%u\t\t%u\t\t%u\r\n", h.begin, h.end, h.start, h.length);
            out->Append(line);
        }
    }
}

std::string CodeDumpFileName(char const* name) {
    std::string file = (name && *name) ? name : "NO_NAME";
    for (char& c : file)
        if (c == '/' || c == '\\' || c == ':' || c == '>') c = '_';
    for (std::size_t at = file.find(".."); at != std::string::npos; at = file.find("..", at)) file.replace(at, 2, "__");
    // Keep room for a number and the extension within the usual 255-byte name limit.
    if (file.size() > 200) file.resize(200);
    return file + ".txt";
}

int WriteCodeDump(char const* folder, char const* name, CharBuffer const& listing, std::string* written) {
    if (!folder || !*folder) return kErrInvalidParam;
    if (::mkdir(folder, 0775) != 0 && errno != EEXIST) return osGetOSError(kErrFile);
    struct stat st;
    if (::lstat(folder, &st) != 0) return osGetOSError(kErrFile);
    if (!S_ISDIR(st.st_mode)) return kErrFile;

    std::string base = CodeDumpFileName(name);
    std::string stem = base.substr(0, base.size() - 4);
    osCriticalSectionGuard guard(gDumpLock);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = std::string(folder) + "/" + (attempt == 0 ? base : stem + "-" + std::to_string(attempt) + ".txt");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat fst;
            if (fd >= 0 && (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) ||
                            !CreatedDumps().count({fst.st_dev, fst.st_ino}))) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0) continue;  // someone else's file: try the next name
            if (::ftruncate(fd, 0) != 0) {
                ::close(fd);
                return osGetOSError(kErrFile);
            }
        } else if (fd < 0) {
            return osGetOSError(kErrFile);
        } else {
            struct stat fst;
            if (::fstat(fd, &fst) == 0) CreatedDumps().insert({fst.st_dev, fst.st_ino});
        }
        bool ok = WriteAll(fd, listing.Data(), listing.Length());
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
    if (s->name) name = CharBuffer(s->name, -1, "UTF-8");
    std::string path;
    if (WriteCodeDump(kCodeDumpFolder, name.Length() > 0 ? name.Data() : nullptr, listing, &path) == 0)
        std::printf("DUMPING CODE TO %s\n", path.c_str());
}

}  // namespace orvik

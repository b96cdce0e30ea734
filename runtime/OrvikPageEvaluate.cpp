// Running page files and page texts: a path is resolved to a compiled document (the document cache,
// or the file read and compiled), which runs as a code value in a child state of the caller.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "compiler/OPDocumentCache.h"
#include "compiler/OPDocumentRec.h"
#include "compiler/OrvikPage.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osMemoryAccount.h"
#include "foundation/osPath.h"
#include "records/WebInputParams.h"
#include "runtime/MemoryLimit.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/OPInvoke.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/PackagedAppHooks.h"
#include "runtime/PagePaths.h"
#include "runtime/PagePolicy.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kAppExtension[] = ".orvikapp";
// Matched against the raw query of a path, hence the '='. The field name below is the same without
// it, for the look-up among the request's input fields.
constexpr char kUnitPrefix[] = "-responseorvikapp=";
constexpr UChar kUnitField[] = u"-responseorvikapp";
constexpr UChar kExtensionRefused[] = u"The file extension on the requested file is not permitted.";

// A page held by a buffer's int length; larger files are refused as an allocation failure.
constexpr off_t kMaxPageBytes = INT_MAX - 1;

// Does nothing without a session. The message is copied because getTerminatedBuffer may write a
// terminator into the string, which a const one does not allow.
void SetResult(SessionInfo* session, int code, icu::UnicodeString const& message) {
    if (!session) return;
    session->SetResultMessage(icu::UnicodeString(message).getTerminatedBuffer());
    session->SetResultCode(code);
}

icu::UnicodeString Utf16(std::string const& text) {
    return icu::UnicodeString::fromUTF8(text);
}

// Utf16 into `out`, which keeps its room.
void AssignUtf16(icu::UnicodeString& out, std::string const& text) {
    // UTF-16 takes at most as many units as UTF-8 takes bytes.
    UChar* const units = out.getBuffer(static_cast<int32_t>(text.size()) + 1);
    // Null means that the room could not be had or that the string is bogus from an earlier
    // failure. The plain assignment then gives it a fresh value.
    if (!units) {
        out = Utf16(text);
        return;
    }
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Ill-formed UTF-8 becomes U+FFFD instead of failing the conversion. The string stays locked
    // until releaseBuffer sets its length, so that call must follow on success and on failure
    // alike.
    u_strFromUTF8WithSub(units, out.getCapacity(), &length, text.data(), static_cast<int32_t>(text.size()),
                         0xFFFD, nullptr, &status);
    out.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) out.setToBogus();
}

// The thread root's "__html_reply__", created empty when missing.
Variant* DefaultOutput(SessionInfo* session) {
    // Output goes to the root session, so a page run from a nested session writes into the same
    // reply. The given session stands in when no root is found, and null comes back when there is
    // no session or no variable map.
    SessionInfo* root = SessionInfo::GetRootSession(session);
    if (!root) root = session;
    if (!root) return nullptr;
    Variant* vars = root->GetVariables();
    var_hash_map_t_* map = vars ? vars->GetMap() : nullptr;
    if (!map) return nullptr;
    // The look-up below may insert the name into the map, so it needs the write lock and not just
    // a read lock.
    StSessionWriteLock hold(root);
    return (*map)[kHTMLReplyName].AssureVar(nullptr);
}

struct FileStamp {
    std::int32_t seconds = 0;
    std::int32_t nanos = 0;
    std::int64_t size = 0;
};

FileStamp StampOf(struct stat const& st) {
    return {static_cast<std::int32_t>(st.st_mtim.tv_sec), static_cast<std::int32_t>(st.st_mtim.tv_nsec),
            static_cast<std::int64_t>(st.st_size)};
}

FileStamp StampOf(osFileStamp const& seen) {
    return {static_cast<std::int32_t>(seen.seconds), static_cast<std::int32_t>(seen.nanos),
            static_cast<std::int64_t>(seen.size)};
}

// Asks for equality, not for a newer time: a file put back from an older copy also counts as
// changed and is compiled again.
bool Unchanged(OPDocumentRec const* rec, FileStamp const& now) {
    return now.seconds == rec->GetFileTime() && now.nanos == rec->GetFileTimeNanos() &&
           now.size == rec->GetFileSize();
}

// A file that cannot be examined counts as changed. GetDocRec then drops the cached record, and
// the attempt to read the file reports the error.
bool Unchanged(OPDocumentRec const* rec, char const* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    return Unchanged(rec, StampOf(st));
}

// The whole regular file at `path` into `out`, NUL-terminated. kErrFileNotFound when it cannot be
// opened or read or is no regular file (a device or pipe would block the request).
int ReadPageFile(char const* path, CharBuffer& out, FileStamp& stamp) {
    // O_NONBLOCK keeps the open itself from hanging on a pipe that has no writer, and O_NOCTTY
    // keeps a terminal from becoming the process's own. The type check after it then refuses both.
    int const fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return kErrFileNotFound;
    // Closes the descriptor on every way out, the thrown bad_alloc included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // Asked of the open descriptor, not of the path, so type, size and stamp belong to the very
    // file that is read even when the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kErrFileNotFound;
    if (st.st_size > kMaxPageBytes) throw std::bad_alloc();
    stamp = StampOf(st);
    int const size = static_cast<int>(st.st_size);
    // One byte more for the terminator. The limit above keeps size + 1 at INT_MAX or less, so the
    // sum cannot overflow.
    CharBuffer text(size + 1);
    int length = 0;
    // One read may return less than asked: read on until the file's size is in or it ends.
    while (length < size) {
        ssize_t const n = ::read(fd, text.Data() + length, static_cast<std::size_t>(size - length));
        if (n < 0) {
            if (errno == EINTR) continue;
            return kErrFileNotFound;
        }
        // The file was cut short after its size was taken; what was read so far is the page. Bytes
        // added after that moment are not read.
        if (n == 0) break;
        length += static_cast<int>(n);
    }
    text.SetLength(length);
    out.StealBuffer(text);
    return 0;
}

// The compiled page as a frozen code value owning the compiled pieces.
Variant* MakePageValue(std::unique_ptr<CharBuffer>& code, std::unique_ptr<CharBuffer>& debugOffsets,
                       std::unique_ptr<var_list_t_>& constants,
                       std::unique_ptr<std::list<handler_rec_t>>& handlers,
                       std::vector<std::uint32_t>& slotReads) {
    Variant* value = Variant::_New();
    value->Retain();  // the record's reference: nothing that counts the value may recycle it
    // Each release() hands a piece over as it is stored. After a throw the pieces already stored
    // belong to the value deleted below, while the others stay with the caller, who still has to
    // clear the constants.
    try {
        value->SetType(kCodeType, nullptr);
        var_code_t_* payload = value->GetCode();
        if (!payload) throw std::bad_alloc();
        payload->SetHandlers(handlers.release());
        // The new payload may come with a list of its own, which is emptied and deleted before the
        // compiled one takes its place.
        if (payload->constants) {
            payload->constants->clear(nullptr);
            delete payload->constants;
        }
        payload->constants = constants.release();
        payload->SetCode(code.release());
        payload->slotReads = std::move(slotReads);
        delete payload->debugOffsets;
        payload->debugOffsets = debugOffsets.release();
    } catch (...) {
        Variant::_Delete(value);
        throw;
    }
    // Frozen last, when the payload is complete, because every later run of the cached page uses
    // this one value.
    value->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
    return value;
}

// The list's entries are cleared before the list itself is deleted. Once MakePageValue has taken
// the list the pointer is null and nothing happens, so error paths may call this at any stage.
void FreeConstants(std::unique_ptr<var_list_t_>& constants, OPExecState* state) {
    if (!constants) return;
    constants->clear(state);
    constants.reset();
}

}  // namespace

// Copies a document's content to the output without running it. The kept source comes first, then
// data of the bytes type, then the text of any other data; a record with none of these gives empty
// bytes.
int CopyDocumentBytes(SessionInfo* session, OPDocumentRec const* rec, Variant* output, OPExecState* state) {
    if (!rec) return kErrInvalidMemory;
    if (!output) output = DefaultOutput(session);
    if (!output) return kErrInvalidMemory;
    CharBuffer bytes;
    if (CharBuffer const* source = rec->GetSource()) {
        bytes = *source;
    } else if (Variant const* data = rec->GetData(); data && data->IsA(kBytesTypeName)) {
        bytes.Append(data->GetBytes(state), static_cast<unsigned int>(data->GetBytesLength(state)));
    } else if (data) {
        // Data that is no image: its text rendering's code units as they lie in memory.
        if (icu::UnicodeString const* text = data->GetStringT(state))
            bytes.Append(reinterpret_cast<char const*>(text->getBuffer()),
                         static_cast<unsigned int>(text->length()) * sizeof(UChar));
    }
    // The bytes type is found through the request's session.
    TExecState making(state);
    // The session passed in only fills a gap: one that the new state already has is kept.
    if (!making.session) making.session = session;
    output->SetBytes(&making, bytes.Data(), bytes.Length());
    // SetBytes gives no answer here, so the output's type afterwards tells whether the bytes
    // arrived.
    return output->IsA(kBytesTypeName) ? 0 : kErrInvalidParam;
}

// Asks the packaged-application hook for a unit. Without a hook the answer is the same as for a
// missing file, and after an error *out is null whatever the hook left there.
int OrvikPage::GetOAFDocRec(char const* path, char const* unitName, SessionInfo* session,
                            OPDocumentRec** out) {
    if (!out) return kErrInvalidMemory;
    *out = nullptr;
    if (!path) return kErrInvalidMemory;
    PackagedAppHooks const* hooks = GetPackagedAppHooks();
    if (!hooks || !hooks->getUnit) return kErrFileNotFound;
    if (int const found = hooks->getUnit(session, path, unitName, out); found != 0) {
        *out = nullptr;
        return found;
    }
    // Set only after success: it tells Evaluate's release step that a runner was pushed and has to
    // be popped.
    fFlags |= kFlagRunnerAttached;
    return 0;
}

// Turns a path into a compiled record and gives the caller one reference to it. The steps run in
// order: the query is cut off, a packaged application goes to its hook, then the path is resolved,
// its extension checked and its location confined, and only then are the cache and the file
// consulted.
int OrvikPage::GetDocRec(char const* path, SessionInfo* session, OPDocumentRec** out) {
    if (!out) return kErrInvalidMemory;
    *out = nullptr;
    if (!path) return kErrInvalidMemory;
    // Taken first, so that only the load right after the request entry's check uses what it found.
    CheckedPage const* const checked = TakeCheckedPage(session);

    std::string requested(path);
    std::string unitName;
    if (std::size_t const query = requested.find('?'); query != std::string::npos) {
        // Points into the caller's path, so cutting `requested` below leaves it intact.
        // "/shop.orvikapp?-ResponseOrvikApp=cart" gives the unit "cart", the path "/shop.orvikapp"
        // and the extension ".orvikapp".
        char const* after = path + query + 1;
        std::size_t const prefix = sizeof(kUnitPrefix) - 1;
        if (strncasecmp(after, kUnitPrefix, prefix) == 0) unitName = after + prefix;
        requested.resize(query);
    }
    std::string extension;
    // The extension keeps its dot and is empty when the path has none. Only A to Z are lowered, by
    // hand, so the process's locale has no say in the comparison.
    if (std::size_t const dot = requested.rfind('.'); dot != std::string::npos) {
        extension = requested.substr(dot);
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension == kAppExtension) {
        // A unit named in the path wins; the request's input field is asked only when the path
        // names none. If both are empty the hook gets null.
        if (unitName.empty() && session) {
            Variant* input = session->GetInputParams(nullptr);
            WebInputParams const* params = input ? input->GetDBInput() : nullptr;
            icu::UnicodeString field;
            if (params && params->GetSearchFieldValue(kUnitField, &field)) field.toUTF8String(unitName);
        }
        return GetOAFDocRec(requested.c_str(), unitName.empty() ? nullptr : unitName.c_str(), session, out);
    }

    char resolved[kPathBufferSize];
    orvik_resolveIncludePath2(session, requested.c_str(), resolved);
    if (!resolved[0]) return kErrFileNotFound;
    // Checked before the cache, so a page that an administrator's request has compiled is still
    // refused to a session that may not use its extension.
    if (!OXIsAdministratorSession(session) && !PageExtensionIsPermitted(session, extension.c_str())) {
        SetResult(session, kErrNoPermission, icu::UnicodeString(kExtensionRefused));
        return kErrNoPermission;
    }
    char platform[kPathBufferSize];
    osGetPlatformSpecificPath(resolved, platform);
    // The thread's own texts serve the look-up and keep their room from one request to the next; a
    // page that is compiled takes copies, since compiling may load other pages.
    thread_local std::string foundPath;
    thread_local icu::UnicodeString foundKey;
    thread_local std::string keyedPath;  // the path foundKey was made from; a thread asks for one page most
    osFileStamp seen;
    bool stamped = false;
    if (int const refused = ConfinePagePath(session, platform, foundPath, checked, &seen, &stamped);
        refused != 0)
        return refused;
    if (foundPath != keyedPath) {
        // Emptied first: if the conversion or the copy throws, the kept key counts as made from no
        // path and is made again next time.
        keyedPath.clear();
        AssignUtf16(foundKey, foundPath);
        keyedPath = foundPath;
    }

    OPDocumentCache* const cache = OPDocumentCache::Get();
    // Find gives a reference with the hit. It passes to the caller when the record is still good
    // and is dropped below when it is stale.
    if (OPDocumentRec* hit = cache->Find(foundKey)) {
        // The stat that confirmed the canonical path serves here too.
        if (hit->GetFileTime() == 0 ||
            (stamped ? Unchanged(hit, StampOf(seen)) : Unchanged(hit, foundPath.c_str()))) {
            *out = hit;
            return 0;
        }
        // Removing it from the cache only stops new look-ups from finding it. A request still
        // running the old page holds a reference of its own until its Evaluate ends.
        cache->Remove(foundKey);
        hit->RemoveRef();
    }
    std::string const canonical = foundPath;
    // A buffer of its own: the entry's name outlives this request and may be freed on another
    // thread, so it must not share the thread's kept text.
    icu::UnicodeString const key(foundKey.getBuffer(), foundKey.length());

    auto source = std::make_unique<CharBuffer>();
    FileStamp stamp;
    // The stamp comes from the file as read, not from the earlier stat. If the file changed
    // between the two, the record still carries the time and size of the bytes it was compiled
    // from.
    if (int const unread = ReadPageFile(canonical.c_str(), *source, stamp); unread != 0) return unread;

    auto code = std::make_unique<CharBuffer>();
    auto debugOffsets = std::make_unique<CharBuffer>();
    auto constants = std::make_unique<var_list_t_>();
    auto handlers = std::make_unique<std::list<handler_rec_t>>();
    PToken token{source->Data(), 0, source->Length(), 0, 0};
    int compiled = 0;
    // The constants need their explicit clearing before they are freed; the other pieces need no
    // more than their unique_ptr.
    try {
        compiled = BuildByteStream(code.get(), debugOffsets.get(), constants.get(), handlers.get(),
                                   requested.c_str(), token, session, kFlagDebug);
    } catch (...) {
        FreeConstants(constants, nullptr);
        throw;
    }
    // Nothing is cached for a page that does not compile, so the next request reads and compiles
    // it again. The session's message is replaced only when the compiler left a text.
    if (compiled != 0) {
        FreeConstants(constants, nullptr);
        if (session) {
            session->SetResultCode(compiled);
            if (!GetErrorText().empty())
                session->SetResultMessage(Utf16(GetErrorText()).getTerminatedBuffer());
        }
        return compiled;
    }

    Variant* value = nullptr;
    try {
        value = MakePageValue(code, debugOffsets, constants, handlers, SlotReads());
    } catch (...) {
        FreeConstants(constants, nullptr);
        throw;
    }
    // The record is filled completely before Insert, because other threads can find it from that
    // moment on.
    auto* rec = new OPDocumentRec();
    rec->SetData(value);
    rec->SetSource(source.release());
    rec->SetName(key);
    rec->SetFileTime(stamp.seconds);
    rec->SetFileTimeNanos(stamp.nanos);
    rec->SetFileSize(stamp.size);
    try {
        cache->Insert(rec);
    } catch (...) {
        // *out is not set yet, so the caller has nothing to release and the new record's reference
        // is dropped here.
        rec->RemoveRef();
        throw;
    }
    *out = rec;
    return 0;
}

// Runs the page at `path` as a child of `parent`, or under a state made for the purpose when there
// is none. Most failures are written to the session and then thrown on; a lack of memory is
// returned as a code.
int OrvikPage::Evaluate(char const* path, SessionInfo* session, bool makeHeader, Variant* output,
                        Variant* params, OPExecState* parent) {
    if (!path || !*path) return kErrFileNotFound;
    OPDocumentRec* rec = nullptr;
    // Every way out after the document was found releases it, then pops the packaged application's
    // runner that finding it pushed.
    struct Release {
        // References, because the guard is made before the search fills in the record and the
        // flag.
        OPDocumentRec*& rec;
        int& flags;
        SessionInfo* session;
        ~Release() {
            if (rec) rec->RemoveRef();
            if (flags & kFlagRunnerAttached) {
                flags &= ~kFlagRunnerAttached;
                if (PackagedAppHooks const* hooks = GetPackagedAppHooks(); hooks && hooks->popRunner)
                    hooks->popRunner(session);
            }
        }
    } release{rec, fFlags, session};
    int result = 0;
    try {
        if (int const found = GetDocRec(path, session, &rec); found != 0) return found;
        // Only packaged-application units carry a MIME type: theirs starts the header, and an image
        // is copied, not run.
        icu::UnicodeString const& mimeType = rec->GetMimeType();
        if (makeHeader && !mimeType.isEmpty() && session) {
            // A unit of type "text" and subtype "html" gives "text/html; charset=UTF-8"; other
            // types go without a charset.
            icu::UnicodeString contentType(mimeType);
            contentType.append(u'/').append(rec->GetMimeSubType());
            if (mimeType == u"text") contentType.append(u"; charset=UTF-8");
            if (PackagedAppHooks const* hooks = GetPackagedAppHooks(); hooks && hooks->startHeader)
                hooks->startHeader(session, contentType);
        }
        // In any case, as a packaged unit's body was read as an image's bytes (a page file has no type).
        if (!mimeType.isEmpty() && mimeType.caseCompare(0, 5, u"image", U_FOLD_CASE_DEFAULT) == 0) {
            OPExecState* state = parent ? parent : GetInnermostExecState();
            return CopyDocumentBytes(session, rec, output, state);
        }
        if (!output) output = DefaultOutput(session);
        // The child borrows these pointers, the name from the record included. The guard was
        // declared earlier, so the record outlives the child on every way out.
        auto setUp = [&](TExecState& child) {
            child.name = rec->GetTerminatedName();
            child.params = params;
            child.output = output;
            child.document = rec;
        };
        if (parent) {
            TExecState child(parent);
            setUp(child);
            OPInvokeInstance(&child, rec->GetData(), true, 0);
            if (child.flags.load() & kExecAborted) NoteMemoryStop(session);
            // Under a parent any halt of the child makes the session's current result code the
            // answer.
            if (child.WasHalted()) result = session ? session->GetResultCode() : kErrFailed;
        } else {
            // The page's state gets its session through this outer one, so the session has to be
            // set before the child is made.
            TExecState outer(nullptr);
            outer.session = session;
            {
                TExecState child(&outer);
                setUp(child);
                OPInvokeInstance(&child, rec->GetData(), true, 0);
                unsigned int const f = child.flags.load();
                // Stricter than the case with a parent: an abort counts as an error only when
                // EndMemoryStoppedPage confirms it. After another abort without a failure the
                // result stays 0.
                bool const stopped = (f & kExecAborted) && EndMemoryStoppedPage(session);
                if (stopped || (f & kExecFailed)) result = session ? session->GetResultCode() : kErrFailed;
            }
            // The session was only lent to the state and is taken back before the state is
            // destroyed. The child has already ended with the inner block.
            outer.session = nullptr;
        }
    } catch (TagSyntaxException& e) {
        std::string text = "A syntax error occurred processing the document \"";
        text += path;
        text += "\". ";
        text += e.Message();
        SetResult(session, kErrSyntax, Utf16(text));
        // Replaces only the base part of the exception, so the object thrown on keeps its type for
        // outer handlers while its message now names the document.
        static_cast<osException&>(e) = osException(text.c_str(), kErrSyntax);
        throw;
    } catch (OPRuntimeException const& e) {
        SetResult(session, e.Code(), Utf16(e.Message()));
        throw;
    } catch (std::bad_alloc const&) {
        // The allocation may have failed without the memory account having tripped, so the
        // shortage is reported to it first. The plain message is the fallback for when
        // NoteMemoryStop answers false.
        if (!osMemoryTripped()) osMemoryShortage();
        if (!NoteMemoryStop(session))
            SetResult(session, kErrOutOfMemory,
                      icu::UnicodeString(u"Could not allocate the requested memory."));
        return kErrOutOfMemory;
    } catch (...) {
        // Exceptions of other kinds, a plain osException among them, lose their own text here and
        // go on as one with kErrSyntax.
        SetResult(session, kErrSyntax,
                  icu::UnicodeString(u"Unknown exception while executing (OrvikPage::Evaluate)"));
        throw osException("Unknown exception", kErrSyntax);
    }
    return result;
}

// Compiles and runs a text held in memory. No record is made and nothing is cached: the compiled
// pieces belong to this call and are freed at its end.
int OrvikPage::Evaluate(char const* name, char const* text, int length, SessionInfo* session, Variant* output,
                        Variant* params, OPExecState* parent) {
    if (!text) return kErrFileNotFound;
    if (length < 0) length = 0;
    if (!output) output = DefaultOutput(session);
    // Declared outside the try block so that the handlers can still clear the constants after the
    // state is gone.
    auto code = std::make_unique<CharBuffer>();
    auto debugOffsets = std::make_unique<CharBuffer>();
    auto constants = std::make_unique<var_list_t_>();
    auto handlers = std::make_unique<std::list<handler_rec_t>>();
    int result = 0;
    try {
        PToken token{text, 0, length, 0, 0};
        int const compiled = BuildByteStream(code.get(), debugOffsets.get(), constants.get(), handlers.get(),
                                             name, token, session, kFlagDebug);
        if (compiled != 0 && session) {
            session->SetResultMessage(Utf16(GetErrorText()).getTerminatedBuffer());
            session->SetResultCode(compiled);
        }
        icu::UnicodeString stateName = icu::UnicodeString::fromUTF8(name ? name : "");
        SlotNames slotNames;  // outlives the state
        TExecState state(parent);
        // The state only points into the compiled pieces. It ends with the try block, before they
        // are freed on any path.
        state.code = reinterpret_cast<unsigned char const*>(code->Data());
        state.pc = 0;
        state.end = static_cast<unsigned int>(code->Length());
        slotNames.reads = std::move(SlotReads());
        state.runSlotNames = &slotNames;
        state.runSlotNamesOf = state.code;
        state.name = stateName.getTerminatedBuffer();
        state.constants = constants.get();
        state.handlers = handlers.get();
        state.params = params;
        state.session = session;
        state.output = output;
        // A text that compiles to no bytes has nothing to run, and the result stays 0.
        if (state.end > 0) OPExecuteBytes(&state);
        if (state.flags.load() & kExecAborted) NoteMemoryStop(session);
        if (state.WasHalted()) result = session ? session->GetResultCode() : kErrFailed;
        state.session = nullptr;
    } catch (TagSyntaxException& e) {
        // Cleared with the parent, since the state that ran the code was destroyed when the
        // exception left the try block.
        FreeConstants(constants, parent);
        std::string message =
            name && *name ? std::string("A syntax error occurred processing the document \"") + name + "\". "
                          : std::string("A syntax error occurred processing the current document. ");
        message += e.Message();
        SetResult(session, kErrSyntax, Utf16(message));
        static_cast<osException&>(e) = osException(message.c_str(), kErrSyntax);
        throw;
    } catch (OPRuntimeException const& e) {
        FreeConstants(constants, parent);
        SetResult(session, e.Code(), Utf16(e.Message()));
        throw;
    } catch (...) {
        // An allocation failure ends here too and is thrown on as an osException, whereas the
        // overload for a path returns kErrOutOfMemory.
        FreeConstants(constants, parent);
        SetResult(session, kErrSyntax, icu::UnicodeString(u"Some weird error!"));
        throw osException("Unknown exception", kErrSyntax);
    }
    FreeConstants(constants, parent);
    return result;
}

}  // namespace orvik

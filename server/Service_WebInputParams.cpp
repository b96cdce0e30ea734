/*
 * Supplies a request's inputs, such as query, body, cookies, page path and files, by asking the
 * web connector over a socket or by working on local files. BatchInitialParams runs first on a
 * connection and fills the session's texts from one reply; later calls copy those texts or send
 * single queries through FirstAnswer and Ask. Nested sessions forward most keywords to the root
 * session's set, which also lends its reader, so one buffer serves the socket. Replies are views
 * into that buffer and have to be copied before the next read. A failed exchange shuts the socket
 * down, and FirstAnswer then throws.
 */
#include "server/Service_WebInputParams.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include "capi/orvik_internal.h"
#include "capi/orvik_log.h"
#include "capi/orvik_value.h"
#include "data/FilePolicy.h"
#include "data/OXSecurity.h"
#include "foundation/osError.h"
#include "foundation/osPath.h"
#include "foundation/osPermFileRef.h"
#include "runtime/SessionInfo.h"
#include "server/ConnectorProtocol.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kConnectorFailure[] = "Error while communicating with Web Connector.";

// The order is shared with the targets array in BatchInitialParams, since answers are matched to
// keywords by position alone. A keyword added here needs an entry at the same place there.
constexpr RequestParamKeyword kBatch[] = {kParamQuery, kParamPost,     kParamCookies,    kParamPagePath,
                                          kParamUser,  kParamPassword, kParamContentType};

// The batch query's payload: each keyword with an empty argument (a zero length).
constexpr auto kBatchQuery = [] {
    // Each entry takes eight bytes: the keyword, highest byte first, then a four-byte length that
    // the initializer leaves at 0. Seven keywords make 56 bytes, and keyword i starts at byte 8 *
    // i.
    std::array<char, std::size(kBatch) * 8> query{};
    for (std::size_t i = 0; i < std::size(kBatch); ++i)
        for (std::size_t b = 0; b < 4; ++b)
            query[8 * i + b] = static_cast<char>(static_cast<std::uint32_t>(kBatch[i]) >> (24 - 8 * b));
    return query;
}();

CharBuffer* NewText(char const* text, std::size_t length) {
    return new CharBuffer(text, static_cast<int>(length));
}

// Copies an answer up to its first NUL, or whole when it has none. It is for texts; file contents
// go through NewText so that NUL bytes inside them survive.
CharBuffer* CutAtNul(std::string_view answer) {
    std::size_t const nul = answer.find('\0');
    return NewText(answer.data(), nul == std::string_view::npos ? answer.size() : nul);
}

// Gives the caller a text of its own, which later changes to the session's text do not reach. The
// length is passed on, and a null Data() is replaced by "".
CharBuffer* CopyOf(CharBuffer const& text) {
    return NewText(text.Data() ? text.Data() : "", static_cast<std::size_t>(text.Length()));
}

bool IsFullInternalPath(char const* path) {
    return path && path[0] == '/' && path[1] == '/';
}

std::string InternalForm(std::string const& platformPath) {
    // Three bytes more than the input: two for the slashes put before an absolute path and one for
    // the closing NUL.
    std::vector<char> out(platformPath.size() + 3);
    osGetInternalPath(platformPath.c_str(), out.data());
    return out.data();
}

std::string PlatformForm(std::string const& internalPath) {
    std::vector<char> out(internalPath.size() + 1);
    osGetPlatformSpecificPath(internalPath.c_str(), out.data());
    return out.data();
}

// Counts NUL as a control byte too, which is why it takes a view with a length and not a C string.
bool HasControlByte(std::string_view text) {
    for (char const c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) return true;
    return false;
}

bool EndsWithSlash(char const* text) {
    std::size_t const n = text ? std::strlen(text) : 0;
    return n > 0 && text[n - 1] == '/';
}

// Null when there is no input, or when the input belongs to another kind of WebInputParams;
// callers have to test for both through the one null.
Service_WebInputParams* SetOf(Variant* input) {
    return input ? dynamic_cast<Service_WebInputParams*>(input->GetDBInput()) : nullptr;
}

// Sends a query and reads its reply. Only a query's command answers a query: a connector that sends
// another is told so with a protocol-error block, and the query fails like one without a reply. After
// a failure the blocks on the connection may be out of step (a reply that comes late, a block cut
// short), so nothing more is sent or read on it.
// The reply's payload is read where it lies in the reader's buffer (valid until its next read), or
// in `spill`.
// The first block of a connection, the batch's reply: how long its head may take, the gate that may
// shut the connection down while it has not begun, and the connection's feed, settled once the batch
// went out.
struct FirstBlock {
    ConnectionGate* gate = nullptr;
    int seconds = 0;  // 0: the connector wait
    ConnectionThreads::Feed* feed = nullptr;
};

// How long a connection may wait for its first block before the gate hears of it: far less than the
// silence after which the gate shuts a connection down, so that one is told in time.
constexpr std::chrono::milliseconds kTellGateAfter{100};

// Waits for the head of a connection's first block within its wait. A connection still silent after a
// moment is listed with the gate as silent, from when its wait began, until the head comes or the
// wait ends; a connector that answers at once never takes the gate's lock.
bool AwaitFirstHead(ConnectorReader& reader, FirstBlock const& first) {
    // The first wait can only shorten the connector wait: with 10 and 300 seconds the head has 10
    // seconds, and 0 or less means the full connector wait.
    int const wait = first.seconds > 0 ? std::min(first.seconds, ConnectorWait()) : ConnectorWait();
    if (!first.gate) return reader.AwaitHead(wait);
    auto const began = std::chrono::steady_clock::now();
    auto const deadline = began + std::chrono::seconds(wait);
    // Most of the cost is avoided here: a head that comes within 100 ms returns before the
    // connection is listed. The deadline is fixed once, so with a wait of 10 seconds the second
    // call has about 9.9 seconds left and not another 10.
    if (reader.AwaitHead(std::min(deadline, began + kTellGateAfter))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The destructor takes the connection off the gate's list on each way out, an exception
    // included. It runs after AwaitHead in the return statement has finished, so the connection
    // stays listed for the whole wait.
    struct Listed {
        ConnectionGate& gate;
        std::uint64_t id;
        ~Listed() { gate.Heard(id); }
    } listed{*first.gate, first.gate->Silent(reader.Socket(), began)};
    return reader.AwaitHead(deadline);
}

// The one place where a query is sent and its reply read. True means that reply and replyPayload
// hold a block of the query command; replyPayload may still be null when the block carries
// nothing, so callers test it. False means the connection is shut down and the payload is cleared.
bool Ask(ConnectorReader& reader, char const* query, std::uint32_t length, _OPCommandBlock& reply,
         char const*& replyPayload, std::unique_ptr<char[]>& spill, FirstBlock const* first = nullptr) {
    int const socket = reader.Socket();
    _OPCommandBlock const block = ServerBlock(ConnectorCommand::Query, length);
    bool const sent = SendBlock(socket, &block, query);
    // Settled whether or not the send succeeded, and before the wait for the reply begins, so the
    // feed does not stay open while this thread is blocked.
    if (first && first->feed) first->feed->Settle();
    // The order counts: nothing is awaited when sending failed, and the block is read only after
    // its head arrived within the first wait. Later queries have no FirstBlock and go straight to
    // the read.
    bool const ok = sent && (!first || AwaitFirstHead(reader, *first)) &&
                    reader.ReadInPlace(&reply, &replyPayload, spill, true);
    if (ok && reply.command == static_cast<std::uint32_t>(ConnectorCommand::Query)) return true;
    if (ok) SendProtoError(socket, kErrNetwork, kConnectorFailure, 0);
    // Cleared so that a caller cannot use a pointer into a block that was refused.
    replyPayload = nullptr;
    spill.reset();
    ::shutdown(socket, SHUT_RDWR);
    return false;
}

}  // namespace

// Returns a new buffer that the caller owns, or null when the file cannot be opened, is no regular
// file or is too large. An empty file gives an empty buffer, not null.
CharBuffer* ReadWholeFile(char const* platformPath) {
    int const fd = ::open(platformPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The size is later passed as an int with one added, so INT_MAX - 1 is the largest that does
    // not overflow. Folders and devices are turned away here as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > INT_MAX - 1) {
        ::close(fd);
        return nullptr;
    }
    std::size_t const size = static_cast<std::size_t>(st.st_size);
    auto* buffer = new CharBuffer(static_cast<int>(size) + 1);
    std::size_t got = 0;
    // read may deliver less than asked, so it is repeated until the size seen by fstat is reached.
    // Bytes added to the file after that moment are left out.
    while (got < size) {
        ssize_t const k = ::read(fd, buffer->Data() + got, size - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;  // the file shrank: what arrived is the content
        got += static_cast<std::size_t>(k);
    }
    ::close(fd);
    buffer->SetLength(static_cast<int>(got));
    return buffer;
}

// Returns the resolved path when it lies in root or is root itself, and an empty string otherwise.
// Both paths must exist, since realpath fails on a missing file; it also removes "." and ".." and
// follows symbolic links, so the comparison is made on the real locations.
std::string ConfinedPath(char const* root, char const* path) {
    char resolvedRoot[PATH_MAX];
    char resolved[PATH_MAX];
    if (!root || !path || !::realpath(root, resolvedRoot) || !::realpath(path, resolved)) return {};
    std::size_t const n = std::strlen(resolvedRoot);
    // For the root "/" each absolute path lies inside. The test below would look for a slash at
    // position 1 and refuse "/etc".
    if (n == 1 && resolvedRoot[0] == '/') return resolved;
    if (std::strncmp(resolved, resolvedRoot, n) != 0) return {};
    // An equal beginning is not enough: with root "/srv/www", the path "/srv/www2/a" passes
    // strncmp, but its character at position 8 is '2' and not '/', so it is refused. A NUL at that
    // place means the root itself.
    if (resolved[n] != '/' && resolved[n] != 0) return {};
    return resolved;
}

WebInputParams* Service_WebInputParams::CreateInputParmObject(SessionInfo* session) {
    return new Service_WebInputParams(session);
}

// Fetches the values of kBatch in one round trip. False means that the exchange failed or the
// reply could not be split into enough answers; a reply without any payload throws instead.
bool Service_WebInputParams::BatchInitialParams(ConnectionGate* gate, int firstWait,
                                                ConnectionThreads::Feed* feed) {
    _OPCommandBlock reply{};
    char const* replyPayload = nullptr;
    std::unique_ptr<char[]> spill;
    FirstBlock const first{gate, firstWait, feed};
    if (!Ask(Reader(), kBatchQuery.data(), static_cast<std::uint32_t>(kBatchQuery.size()), reply,
             replyPayload, spill, &first))
        return false;
    if (!replyPayload) throw osException("No data returned from connector", kErrInvalidMemory);

    // The thread's own list keeps its room from one request to the next.
    thread_local std::vector<std::string_view> answers;
    // The views left from the last request point into a buffer that has since been reused, so they
    // are dropped before anything else.
    answers.clear();
    // Fewer than seven answers cannot be matched to the keywords by position; surplus answers are
    // ignored.
    if (!SplitAnswers(replyPayload, reply.length, answers) || answers.size() < std::size(kBatch))
        return false;
    // One entry for each keyword of kBatch, in the same order. The two null entries are the user
    // name and the password, which live in this object and not in the session.
    CharBuffer* targets[] = {&fSession->GetQueryText(),
                             &fSession->GetRequestBody(),
                             &fSession->GetCookieText(),
                             &fSession->GetPagePath(),
                             nullptr,
                             nullptr,
                             &fSession->GetContentType()};
    // Written into the session's texts, whose blocks the thread keeps from request to request.
    for (std::size_t i = 0; i < std::size(kBatch); ++i) {
        CharBuffer* target = targets[i];
        if (!target) {
            bool const user = kBatch[i] == kParamUser;
            CharBuffer*& cached = user ? fUserName : fPassword;
            if (!cached) {
                std::unique_ptr<CharBuffer>& spare = user ? fSpareUserName : fSparePassword;
                // A spare buffer is taken over when there is one, so that its memory is used
                // again; release() passes ownership to the cached pointer.
                cached = spare ? spare.release() : new CharBuffer;
            }
            target = cached;
        }
        std::size_t const nul = answers[i].find('\0');
        // Emptied before the page path is examined, so a refused path leaves an empty text and not
        // the one from the request before.
        target->Reset();
        // A page path holding a NUL or another control byte names no page file: it is left empty, so
        // the request is answered as one for a page that is not there, never for the text before a NUL.
        if (kBatch[i] == kParamPagePath && HasControlByte(answers[i])) {
            orvik_log(1, "The connector named a page path holding a control character; it is not looked for");
            continue;
        }
        // The answers still lie in the reader's buffer, so this copy has to happen before another
        // query is sent. Each text ends at its first NUL.
        target->Append(answers[i].data(),
                       static_cast<unsigned int>(nul == std::string_view::npos ? answers[i].size() : nul));
    }
    return true;
}

// User name and password are answered by this set itself, so a nested session can have its own;
// the other keywords go to the root session's set. A text that is returned belongs to the caller.
CharBuffer* Service_WebInputParams::GetNamedParam(RequestParamKeyword keyword, void* arg) const {
    if (keyword == kParamUser || keyword == kParamPassword) return GetNamedParamReal(keyword, arg);
    Service_WebInputParams const* answering = RootSet();
    if (!answering) {
        orvik_log(1, "INTERNAL ERROR: no root session in Service_WebInputParams::GetNamedParam %s %d",
                  "OrvikService", 1138);
        return new CharBuffer;
    }
    return answering->GetNamedParamReal(keyword, arg);
}

// Lends the text itself where GetNamedParam would make a copy. The caller must not free it, and it
// changes when the session's text changes. Null means that the keyword has no stored text or that
// there is no root set.
CharBuffer const* Service_WebInputParams::RequestText(RequestParamKeyword keyword) const {
    Service_WebInputParams const* answering = RootSet();
    if (!answering) return nullptr;
    SessionInfo* session = answering->fSession;
    switch (keyword) {
        case kParamQuery:
            return &session->GetQueryText();
        case kParamPost:
            return &session->GetRequestBody();
        case kParamCookies:
            return &session->GetCookieText();
        case kParamPagePath:
            return &session->GetPagePath();
        case kParamContentType:
            return &session->GetContentType();
        case kParamGetDocPath:
            return &answering->fDocumentPath;
        default:
            return nullptr;
    }
}

CharBuffer* Service_WebInputParams::GetNamedParamReal(RequestParamKeyword keyword, void* arg) const {
    // The two Set keywords change fields although the method is const, so that reading and setting
    // can share one entry point.
    auto* self = const_cast<Service_WebInputParams*>(this);
    char const* argument = static_cast<char const*>(arg);
    switch (keyword) {
        case kParamSite:
            return NewText("default", 7);
        case kParamGetDocPath:
            return CopyOf(fDocumentPath);
        case kParamGetLocal:
            return fLocalClient ? NewText("yes", 3) : NewText("no", 2);
        case kParamQuery:
            return CopyOf(fSession->GetQueryText());
        case kParamPost:
            return CopyOf(fSession->GetRequestBody());
        case kParamCookies:
            return CopyOf(fSession->GetCookieText());
        case kParamPagePath:
            return CopyOf(fSession->GetPagePath());
        case kParamContentType:
            return CopyOf(fSession->GetContentType());
        case kParamSetDocPath:
            // Without an argument nothing is set, and the keyword is treated below like one that
            // has no case here.
            if (!argument) break;
            self->fDocumentPath = argument;
            return nullptr;
        case kParamSetLocal:
            if (!argument) break;
            // Only the exact text "yes" switches local reading on. The reply is the new state, as
            // "yes" or "no", in a text of its own.
            self->fLocalClient = std::strcmp(argument, "yes") == 0;
            return GetNamedParamReal(kParamGetLocal, nullptr);
        default:
            break;
    }

    // No connector is attached: paths are resolved and files read on this machine, and other
    // keywords get an empty text.
    if (fSocket < 0) {
        if (keyword == kParamResolvePath || keyword == kParamReadFile) {
            if (!argument) return nullptr;
            if (keyword == kParamResolvePath) return ResolveLocally(argument);
            std::unique_ptr<CharBuffer> resolved;
            char const* path = argument;
            if (!IsFullInternalPath(argument)) {
                resolved.reset(ResolveLocally(argument));
                if (!resolved) return nullptr;
                path = resolved->Data();
                // A page path from a script stays inside the document root, links included.
                if (fDocumentPath.Length() > 0) {
                    std::string const inside = ConfinedPath(fDocumentPath.Data(), PlatformForm(path).c_str());
                    return inside.empty() ? nullptr : ReadWholeFile(inside.c_str());
                }
            }
            return ReadWholeFile(PlatformForm(path).c_str());
        }
        return new CharBuffer;
    }

    // A local client's files are read by this process, which spares sending their contents over
    // the socket; the others are fetched from the connector.
    if (keyword == kParamReadFile && argument && fLocalClient) return ReadWithConnector(argument);
    if (keyword == kParamReadFile && argument) {
        std::uint32_t status = 0;
        // The bytes are kept whole, NULs included, because a file need not be text. A status other
        // than 0 means there is no file, and whatever came with it is freed by the unique_ptr.
        std::unique_ptr<CharBuffer> bytes(Query(keyword, argument, true, &status));
        return status != 0 ? nullptr : bytes.release();
    }
    if (keyword == kParamResolvePath && argument) {
        std::unique_ptr<char[]> owned;
        // The answer points into the reader's buffer or into owned, so owned has to live until the
        // text below is complete.
        std::string_view const answer = AskResolution(argument, owned);
        if (answer.empty()) return NewText(answer.data(), 0);  // not found
        // Its internal form (osGetInternalPath: "//" before an absolute path), in one text.
        auto* path = new CharBuffer(static_cast<int>(answer.size()) + 3);
        if (answer.front() == '/') path->Append("//", 2);
        path->Append(answer.data(), static_cast<unsigned int>(answer.size()));
        // Keeps a folder recognizable as one: for the argument "/a/" and the answer "/srv/www/a"
        // the result is "///srv/www/a/", which is 2 + 10 + 1 characters. ResolvePath builds the
        // same text, so the two must change together.
        if (EndsWithSlash(argument) && answer.back() != '/') path->Append("/", 1);
        return path;
    }
    return Query(keyword, nullptr, false, nullptr);
}

// Returns the connector's answer up to its first NUL, as a view with the lifetime FirstAnswer
// gives it; empty means not found. A relative path is first placed in the folder of the root set's
// response file, because the connector is sent an absolute one.
std::string_view Service_WebInputParams::AskResolution(char const* argument,
                                                       std::unique_ptr<char[]>& owned) const {
    std::string qualified;
    char const* asked = argument;
    if (argument[0] != '/') {
        qualified = Qualify(argument);
        // qualified is declared outside the block because asked still points into it when the
        // query is sent.
        asked = qualified.c_str();
    }
    std::string_view const answer = FirstAnswer(kParamResolvePath, asked, nullptr, owned);
    return answer.substr(0, answer.find('\0'));
}

// Does the work of GetNamedParam with kParamResolvePath without allocating a text for the result.
// It returns false when nothing was found or the path does not fit, and out is then empty on the
// connector route; room must be at least 1.
bool Service_WebInputParams::ResolvePath(char const* path, char* out, std::size_t room) const {
    Service_WebInputParams const* answering = path ? RootSet() : nullptr;
    // Where GetNamedParam answers without the connector, or complains, it answers here too.
    if (!answering || answering->fSocket < 0) return WebInputParams::ResolvePath(path, out, room);
    out[0] = 0;
    std::unique_ptr<char[]> owned;
    std::string_view const answer = answering->AskResolution(path, owned);
    if (answer.empty()) return false;
    // The text GetNamedParamReal makes, written in place.
    bool const internal = answer.front() == '/';
    bool const slash = EndsWithSlash(path) && answer.back() != '/';
    std::size_t const length = (internal ? 2 : 0) + answer.size() + (slash ? 1 : 0);
    // length leaves out the closing NUL, so a path of exactly room characters is already too long.
    // Nothing has been copied at this point.
    if (length >= room) return false;
    char* at = out;
    if (internal) *at++ = '/', *at++ = '/';
    std::memcpy(at, answer.data(), answer.size());
    at += answer.size();
    if (slash) *at++ = '/';
    *at = 0;
    return true;
}

// Turns the borrowed answer into a text the caller owns, while the buffer behind the view is still
// valid. Failures come out of FirstAnswer as exceptions, so the result is not null.
CharBuffer* Service_WebInputParams::Query(RequestParamKeyword keyword, char const* argument, bool keepBytes,
                                          std::uint32_t* status) const {
    std::unique_ptr<char[]> owned;
    std::string_view const answer = FirstAnswer(keyword, argument, status, owned);
    if (keepBytes) return NewText(answer.data(), answer.size());
    return CutAtNul(answer);
}

// Sends a single query and returns a view of its first answer, which is valid until the next read
// on the connection or until owned is released. An answer may be empty, but a reply without any
// answer throws like a failed exchange.
std::string_view Service_WebInputParams::FirstAnswer(RequestParamKeyword keyword, char const* argument,
                                                     std::uint32_t* status,
                                                     std::unique_ptr<char[]>& owned) const {
    // The thread's own query text and answer list keep their room from one query to the next.
    thread_local CharBuffer payload;
    thread_local std::vector<std::string_view> answers;
    payload.Reset();
    answers.clear();
    // Only these two keywords send their argument. Its length includes the closing NUL, so
    // "/a.htm" is sent as 7 bytes; for the others the length is 0.
    bool const sendsArgument = argument && (keyword == kParamResolvePath || keyword == kParamReadFile);
    AppendQueryEntry(payload, keyword, argument,
                     sendsArgument ? static_cast<std::uint32_t>(std::strlen(argument) + 1) : 0);
    _OPCommandBlock reply{};
    char const* replyPayload = nullptr;
    bool const ok = Ask(Reader(), payload.Data(), static_cast<std::uint32_t>(payload.Length()), reply,
                        replyPayload, owned);
    if (!ok || reply.length == 0 || !replyPayload || !SplitAnswers(replyPayload, reply.length, answers) ||
        answers.empty())
        throw osException(kConnectorFailure, kErrNetwork);
    // Written only after the reply proved usable; on an exception the caller's value stays as it
    // was.
    if (status) *status = reply.word3;
    return answers[0];
}

// Puts path behind the folder of the root set's response file: "/shop/list.htm" and "item.inc"
// give "/shop/item.inc". Without such a file, or without a slash in its name, the folder is "/".
// The parts are only joined, so a ".." in path stays for the later resolution.
std::string Service_WebInputParams::Qualify(char const* path) const {
    std::string folder = "/";
    SessionInfo* root = SessionInfo::GetRootSession(fSession);
    Service_WebInputParams const* rootSet = root ? SetOf(root->GetInputParams(nullptr)) : this;
    if (!rootSet) rootSet = this;
    if (rootSet->fResponseFile && rootSet->fResponseFile->Length() > 0) {
        std::string const page = rootSet->fResponseFile->Data();
        std::size_t const slash = page.rfind('/');
        if (slash != std::string::npos) folder = page.substr(0, slash + 1);
    }
    return folder + path;
}

// Resolves a path without the connector: document root, then the path, qualified when relative,
// then normalization. A path already in full internal form is returned as it is. A failed
// normalization gives an empty text and not null.
CharBuffer* Service_WebInputParams::ResolveLocally(char const* path) const {
    if (IsFullInternalPath(path)) return NewText(path, std::strlen(path));
    std::string const q = path[0] == '/' ? std::string(path) : Qualify(path);
    std::string root = fDocumentPath.Data() ? fDocumentPath.Data() : "";
    // A document root in platform form is converted first, so that the joined path already counts
    // as a full internal one and the current folder is not put before it.
    if (!root.empty() && root[0] == '/' && !IsFullInternalPath(root.c_str())) root = InternalForm(root);
    std::string t = root + q;
    if (!IsFullInternalPath(t.c_str())) {
        char current[kInternalPathBufferSize] = {0};
        if (osGetCurrentDirectory(current)) t = std::string(current) + "/" + t;
    }
    std::string const platform = PlatformForm(t);
    std::vector<char> normal(platform.size() + 1);
    orvik_realPath(platform.c_str(), normal.data());
    std::string result = normal[0] ? InternalForm(normal.data()) : std::string();
    // Normalizing may drop a closing slash, so it is put back when the caller asked for a folder.
    if (!result.empty() && EndsWithSlash(path) && !EndsWithSlash(result.c_str())) result += '/';
    return NewText(result.data(), result.size());
}

// Reads a file from this machine for a client marked as local. Null covers each refusal and a
// missing file; only a forbidden extension also sets the session's result message and code.
CharBuffer* Service_WebInputParams::ReadWithConnector(char const* path) const {
    std::string file;
    // Decides who resolves the path: with a document root it is built here and later confined to
    // that root, without one the connector is asked for the location.
    bool const fromRoot = fDocumentPath.Length() > 0;
    if (fromRoot) {
        file = fDocumentPath.Data();
        if (path[0] != '/') {
            std::unique_ptr<CharBuffer> folder(GetNamedParam(kParamBaseFolder, nullptr));
            file += folder->Data() ? folder->Data() : "";
            file += '/';
        }
        file += path;
    } else {
        std::string asked = path;
        if (path[0] != '/') {
            std::unique_ptr<CharBuffer> folder(GetNamedParam(kParamBaseFolder, nullptr));
            asked = std::string(folder->Data() ? folder->Data() : "") + path;
        }
        std::unique_ptr<CharBuffer> resolved(
            GetNamedParam(kParamResolvePath, const_cast<char*>(asked.c_str())));
        if (!resolved || resolved->Length() == 0) return nullptr;
        file = PlatformForm(resolved->Data());
    }

    std::size_t const dot = file.rfind('.');
    // The extension keeps its dot and is put in lower case, so ".HTM" and ".htm" are judged alike;
    // a name without a dot is checked with an empty extension.
    std::string extension = dot == std::string::npos ? std::string() : file.substr(dot);
    for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Administrator sessions skip the list of permitted extensions, though not the confinement to
    // the document root below.
    if (!OXIsAdministratorSession(fSession) && !ExtensionIsPermitted(fSession, extension.c_str())) {
        icu::UnicodeString message(kFileExtensionNotPermitted, -1, icu::UnicodeString::kInvariant);
        fSession->SetResultMessage(message.getTerminatedBuffer());
        fSession->SetResultCode(kErrFileNotFound);
        return nullptr;
    }

    // Local reads stay inside the document root, symbolic links followed. Without a root of its own the
    // server reads only what the connector resolved inside its root.
    std::string const inside = fromRoot ? ConfinedPath(fDocumentPath.Data(), file.c_str()) : file;
    if (inside.empty()) return nullptr;
    return ReadWholeFile(inside.c_str());
}

// The set of the next session outwards, or null at the outermost one. The site session ends the
// chain, so names set there are not inherited through this way.
Service_WebInputParams const* Service_WebInputParams::ParentSet() const {
    SessionInfo* parent = fSession ? fSession->GetParent() : nullptr;
    if (!parent || parent->IsSiteSession()) return nullptr;
    return SetOf(parent->GetInputParams(nullptr));
}

// The nearest set with a name wins, searching outwards through the parents. When none has one, the
// outermost set's own pointer is returned, which may be null or an empty text.
CharBuffer const* Service_WebInputParams::GetDBName() const {
    if (fDBName && fDBName->Length() > 0) return fDBName;
    if (Service_WebInputParams const* parent = ParentSet()) return parent->GetDBName();
    return fDBName;
}

CharBuffer const* Service_WebInputParams::GetTableName() const {
    if (fTableName && fTableName->Length() > 0) return fTableName;
    // A set that names its own database but no table does not inherit one, since the parent's
    // table belongs to the parent's database. Without this line a nested session that switched
    // databases would get a table name from the other one.
    if (fDBName && fDBName->Length() > 0) return fTableName;
    if (Service_WebInputParams const* parent = ParentSet()) return parent->GetTableName();
    return fTableName;
}

// Finds the set that holds the connection and the request's texts. Null when the session has no
// root or the root's input is of another kind, so callers must test it.
Service_WebInputParams const* Service_WebInputParams::RootSet() const {
    SessionInfo* root = SessionInfo::GetRootSession(fSession);
    Variant* input = root ? root->GetInputParams(nullptr) : nullptr;
    if (!input) return nullptr;
    // The usual case at the root itself, settled by comparing pointers before the dynamic_cast is
    // needed.
    if (input->GetDBInput() == this) return this;
    return SetOf(input);
}

ConnectorReader& Service_WebInputParams::Reader() const {
    Service_WebInputParams const* rootSet = RootSet();
    // Sets on the same socket share the root's reader, because a reader may already hold bytes
    // taken from the socket; a second one would miss them and start in the middle of a block. A
    // set with a different socket uses its own.
    ConnectorReader& reader = rootSet && rootSet->fSocket == fSocket ? rootSet->fReader : fReader;
    // A reader that last served another socket is reset, so bytes buffered from the former
    // connection are not taken for this one's.
    if (reader.Socket() != fSocket) reader.Reset(fSocket);
    return reader;
}

void Service_WebInputParams::CopyTo(WebInputParams& target) const {
    // Only the socket is passed on; the target then finds the shared reader through Reader(). A
    // target of another kind makes the cast throw std::bad_cast.
    dynamic_cast<Service_WebInputParams&>(target).fSocket = fSocket;
}

}  // namespace orvik

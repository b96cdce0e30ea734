// One request as the connector plays it: connect to the server, answer its keyword queries from the
// request's facts, collect the response data it sends, stop at the end block. Used by both the HTTP
// front end and the probe.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Blocks.h"

namespace standin {

struct Settings {
    std::string serverHost = "127.0.0.1";
    int serverPort = 14550;
    std::string serverPath;  // the server's local socket ("--server=unix:PATH"); host and port unused then
    std::string docroot;     // absolute, canonical, no trailing slash
    int rootFd = -1;         // `docroot` opened (O_PATH), when it is: paths below it are looked up from it
    std::string index = "index.orvik";
    std::string serverName;
    std::string realm;
    int timeoutSeconds = 600;
    int httpPort = 8080;
};

struct Request {
    std::string method = "GET";
    std::string path = "/";                                    // percent-decoded URL path, no query
    std::string query;                                         // raw text after "?", without the fragment
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    std::string contentType;
    std::string clientAddress = "127.0.0.1";
    std::string user, password;
    // What MapPath gave for `mappedFrom` when the request was taken, so that the server's first
    // question about the page costs no second look at the disk.
    std::string mappedFrom, mapped;
    std::string Header(const std::string& name) const;  // case-insensitive; "" when absent
    const std::string* Find(const char* name) const;    // case-insensitive; null when absent
};

// Faults the probe can inject into the conversation.
struct Faults {
    bool zeroLengthReply = false;                     // answer the first query with a head of length 0
    bool unknownCommand = false;                      // answer the first query with a block of command 11
    bool dataReply = false;                           // answer the first query with a block of command 9
    bool splitHead = false;                           // send every reply head in two writes
    bool earlyClose = false;                          // close right after the first query arrives
    std::map<std::string, std::string> fixedAnswers;  // keyword -> answer
};

struct Outcome {
    int httpStatus = 0;  // 0: relay `data`; 502/503 when the conversation failed
    std::string data;    // what command-9 blocks carried, concatenated
    bool sawEnd = false;
    bool browserGone = false;  // the browser went before the answer: nothing is sent
    std::string failure;       // why, when httpStatus is set
};

// Maps a page path to DOCROOT + path, normalised component by component, with the longest existing
// prefix resolved through symbolic links. "" when the result leaves the document root. It ends with "/"
// only where the page path does, as a web server's connector maps it: a folder named without one is
// named so in the answer too. A missing file still gets its mapped path. `isFolder`, when given, tells
// whether the result is an existing folder.
std::string MapPath(const Settings& s, const std::string& pagePath, bool* isFolder = nullptr);

// The answer to one keyword: a view of the request's or the settings' text, or of `scratch` where it
// had to be made (valid until `scratch` changes). `w3` becomes 1 for an RmFl of a missing or unreadable file.
std::string_view Answer(const Settings& s, const Request& r, const QueryEntry& q, uint32_t& w3,
                        std::string& scratch);

// The connector's side of one conversation, block by block, apart from how the blocks travel: the
// blocking Converse below and the front end's event loop both drive it.
class Exchange {
public:
    Exchange(const Settings& s, const Request& r, const Faults& f = {},
             const std::function<void(const char*, const Block&)>& observer = {},
             const std::function<void(const std::string&)>& onData = {});
    enum class Step {
        read,   // wait for the next block
        write,  // send Reply(), then wait for the next block
        done,   // the conversation is over: Result() holds the outcome
    };
    // The next block from the server.
    Step Take(Block& b);
    // Reading stopped (closed, timed out, too long, an error): always done.
    Step Stopped(ReadResult why);
    void Unreachable();
    void WriteFailed();
    Block& Reply() { return fReply; }
    Outcome& Result() { return fOutcome; }

private:
    const Settings& fSettings;
    const Request& fRequest;
    Faults fFaults;
    std::function<void(const char*, const Block&)> fObserver;
    std::function<void(const std::string&)> fOnData;
    bool fFirstQuery = true;
    std::vector<QueryEntry> fEntries;
    Block fReply;
    std::string fScratch;  // an answer that had to be made
    Outcome fOutcome;
};

// The server's addresses, resolved once per host and port.
std::vector<std::pair<sockaddr_storage, socklen_t>> ServerAddresses(const Settings& s);

// Runs the conversation. `observer`, when set, sees every block both ways (direction "S>C" or "C>S").
Outcome Converse(const Settings& s, const Request& r, const Faults& f = {},
                 const std::function<void(const char*, const Block&)>& observer = {},
                 const std::function<void(const std::string&)>& onData = {});

std::string PercentDecode(const std::string& in);

}  // namespace standin

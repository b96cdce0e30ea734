// The parameter set of requests that come through the connector. It fetches the seven facts every
// request needs in one batch, answers a few keywords itself, reads page files locally when the server
// is set up to, and asks the connector (one command-7 query each) for everything else.
//
// The service's constructor installs the factory, so every session's parameter set is one of these.
// The root session's set holds the connection; sets of other sessions ask through it.
//
// Threads: a set is used by its request's thread only; the socket belongs to that thread.
#pragma once

#include <memory>
#include <string>

#include "records/WebInputParams.h"
#include "server/ConnectionGate.h"
#include "server/ConnectionThreads.h"
#include "server/ConnectorProtocol.h"

namespace orvik {

class Service_WebInputParams : public WebInputParams {
public:
    explicit Service_WebInputParams(SessionInfo* session) : fSession(session) {}

    // The factory installed as WebInputParams::sWebInputParamsCreator.
    static WebInputParams* CreateInputParmObject(SessionInfo* session);

    // As made for the same session: no connection. The user name's and password's texts are set
    // aside, so that the next request's batch writes into them instead of making new ones.
    bool Renew() override {
        SetAside(fUserName, fSpareUserName);
        SetAside(fPassword, fSparePassword);
        RenewFields();
        SetSocket(-1);
        return true;
    }

    void SetSocket(int socket) {
        fSocket = socket;
        fSentData = false;
        fReader.Reset(socket);
    }
    int GetSocket() const { return fSocket; }
    // Whether a response block of this connection's request has gone out (a pushed part).
    bool SentData() const { return fSentData; }
    void NoteSentData() { fSentData = true; }
    SessionInfo* GetSession() const { return fSession; }

    // Asks the seven batch keywords in one query and moves the answers into the session and the
    // cached user name and password. False when the query cannot be sent or its reply read, when the
    // reply is malformed, and when it is not a query's reply (the connector then gets a protocol-error
    // block); throws osException -9996 when the reply carries no payload. The reply is the
    // connection's first block: its head must come within `firstWait` seconds (at most the connector
    // wait), and while it has not, the connection is `gate`'s to shut down to make room. `feed`, the
    // connection's, is settled once the query went out (or failed to).
    bool BatchInitialParams(ConnectionGate* gate = nullptr, int firstWait = 0,
                            ConnectionThreads::Feed* feed = nullptr);

    CharBuffer* GetNamedParam(RequestParamKeyword keyword, void* arg) const override;
    // The root session's text of the batch keywords but user and password.
    // Also the document root ('GDoc'), until it is set again.
    CharBuffer const* RequestText(RequestParamKeyword keyword) const override;
    // The work behind GetNamedParam, on the set that answers. Throws osException -9965 when the
    // connector cannot be asked or answers nothing.
    CharBuffer* GetNamedParamReal(RequestParamKeyword keyword, void* arg) const;
    // A connector's resolution is written straight into `out`, with no text made for it.
    bool ResolvePath(char const* path, char* out, std::size_t room) const override;

    // The database and table of the action, inherited from the parent session when not set here.
    CharBuffer const* GetDBName() const override;
    CharBuffer const* GetTableName() const override;
    // Copies the connection only; the target must be a Service_WebInputParams (std::bad_cast).
    void CopyTo(WebInputParams& target) const override;
    virtual bool ValidRealmUser(CharBuffer const&, CharBuffer const&, CharBuffer const&) const {
        return true;
    }

private:
    // One query of one keyword; the first answer (cut at a NUL unless `keepBytes`), with the reply's
    // word 3 in `status`. Throws osException -9965.
    CharBuffer* Query(RequestParamKeyword keyword, char const* argument, bool keepBytes,
                      std::uint32_t* status) const;
    // The same query's first answer, uncut, in the reply payload: where it lies in the reader's
    // buffer, valid until the next query, or in `owned` when it did not come with its head.
    std::string_view FirstAnswer(RequestParamKeyword keyword, char const* argument, std::uint32_t* status,
                                 std::unique_ptr<char[]>& owned) const;
    // The connector's resolution of `argument` (made absolute against the response page's folder
    // first), up to its first NUL; empty when it names nothing. Where it lies as with FirstAnswer.
    std::string_view AskResolution(char const* argument, std::unique_ptr<char[]>& owned) const;
    CharBuffer* ResolveLocally(char const* path) const;
    CharBuffer* ReadWithConnector(char const* path) const;
    // A path not beginning with "/" made absolute against the folder of the response page.
    std::string Qualify(char const* path) const;
    // The parameter set of the parent session, unless that is a site session.
    Service_WebInputParams const* ParentSet() const;

    // The reader of the connection: the root session's set's, which every set asks through.
    ConnectorReader& Reader() const;
    // The current set of the thread root above this set's session (null when there is none or it is
    // of another kind); most often this set itself, known without a cast.
    Service_WebInputParams const* RootSet() const;

    // The text goes to `spare`, emptied, unless one is there already; `text` is left null.
    static void SetAside(CharBuffer*& text, std::unique_ptr<CharBuffer>& spare) {
        std::unique_ptr<CharBuffer> taken(text);
        text = nullptr;
        if (taken && taken->Data() && !spare) {
            taken->Reset();
            spare = std::move(taken);
        }
    }

    int fSocket = -1;
    bool fSentData = false;
    SessionInfo* fSession = nullptr;  // not owned
    mutable ConnectorReader fReader;
    // Set aside by Renew for the next batch; never seen as the set's values.
    std::unique_ptr<CharBuffer> fSpareUserName;
    std::unique_ptr<CharBuffer> fSparePassword;
};

// Reads a whole file (every byte up to the size it had when opened); null when it cannot be opened or
// read.
CharBuffer* ReadWholeFile(char const* platformPath);

// `path` canonicalised (symbolic links followed) when it lies inside `root` (also canonicalised), at a
// "/" boundary; empty otherwise or when either does not exist.
std::string ConfinedPath(char const* root, char const* path);

}  // namespace orvik

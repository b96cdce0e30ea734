// Objects a request context keeps privately under a name (visitor-session markers, socket closers,
// the end-of-request handler runner). The session owns them: it destroys one when it is replaced,
// when the session's private objects are reset and when the session is destroyed.
#pragma once

namespace orvik {

class SessionInfo;

class PrivateVar {
public:
    PrivateVar() = default;
    PrivateVar(PrivateVar const&) = delete;
    PrivateVar& operator=(PrivateVar const&) = delete;
    virtual ~PrivateVar() = default;
};

// Runs the handlers a script appended to the page variable "_at_end" of its session when it is
// destroyed: each handler is invoked once, in order, in a state of its own, and a failing handler
// does not stop the ones after it. Afterwards the array is empty. Runs on the session's thread.
class AtEnd final : public PrivateVar {
public:
    explicit AtEnd(SessionInfo* session) : fSession(session) {}
    ~AtEnd() override;

    // True when destroying it would run nothing: no handler is listed (a reset may then keep it).
    bool HasNothingToRun() const;
    SessionInfo* Session() const { return fSession; }
    // Destroys the runner without running what is listed by now: for one that had nothing to run
    // when its turn to be destroyed came.
    static void Discard(AtEnd* runner);

private:
    SessionInfo* fSession;  // not owned
};

}  // namespace orvik

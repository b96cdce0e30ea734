// The threads that serve connections. Each connection is served by one thread from accept to close;
// a thread whose connection ended waits a while for the next one instead of ending, so a busy server
// does not make and tear down a thread (and its per-thread set-up) for every request. A connection
// comes with a place of the gate taken; the thread gives it back when the connection ends, before it
// waits for the next one.
//
// With a listener set, a thread whose connection ended waits on the listener itself (through one
// epoll instance every such thread shares, the listener in it one-shot, so one connection wakes one
// waiter, the one that began waiting last) and accepts its next connection, with a place taken first;
// the dispatcher waits on the same instance only while no thread does, so it is woken only for
// connections no idle thread is there for. Without a listener, or when the instance cannot be made,
// the dispatcher hands each connection to a waiting thread.
//
// Threads: any thread dispatches; one lock guards the list of waiting threads and the counts. Each
// waiting thread sleeps on a lock and condition of its own (the most recently idle one is woken first),
// so handing it a connection never makes it wait for the list's lock, and the hand-over is signalled
// after that record's lock is released. A record belongs to this object for its whole life, so a
// signal that comes after its thread went on (or ended) still lands on live memory. A thread that
// takes a queued connection itself, or waits on the listener, touches no lock of this object: with
// hundreds of threads on a core, a lock every request passes stalls them all whenever its holder is
// preempted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace orvik {

class ConnectionGate;

class ConnectionThreads {
    // A waiting thread's record: what it is handed arrives under the record's own lock.
    struct Waiter {
        static constexpr int kNone = -1;
        static constexpr int kEnd = -2;
        std::mutex lock;
        std::condition_variable wake;
        int socket = kNone;     // guarded by lock: a connection (>= 0), kEnd, or kNone while nothing came
        bool loopback = false;  // guarded by lock: the connection's peer is 127.0.0.1
    };
    // A place of the gate, given back once (at the latest when it goes).
    struct Place {
        ConnectionGate& gate;
        bool held = true;
        void Release();
        ~Place() { Release(); }
    };

public:
    // The connections one thread serves, one after another. What a thread keeps from one connection
    // to the next lives in the frame of its serving function, around the calls of Next.
    class Feed {
    public:
        Feed(Feed const&) = delete;
        Feed& operator=(Feed const&) = delete;
        ~Feed();
        // The thread's first connection, then each one handed to it after the place of the one
        // before was given back; -1 when the thread should end (and from then on).
        int Next();
        // Whether the peer of the connection Next last gave is 127.0.0.1 (as accept saw it).
        bool PeerIsLoopback() const { return fLoopback; }
        // A connection this thread accepted from its wait on the listener keeps the listener from
        // waking another thread until this is called, so the connection's first block goes out
        // without waiting for that: call it once that block is sent. Next, and the thread's end, call
        // it when the serving function did not.
        void Settle();

    private:
        friend class ConnectionThreads;
        Feed(ConnectionThreads& threads, int first, bool loopback)
            : fThreads(threads), fFirst(first), fLoopback(loopback), fPlace{threads.fGate} {}

        ConnectionThreads& fThreads;
        int fFirst;
        bool fLoopback;
        bool fStarted = false;
        bool fEnded = false;
        Waiter* fWaiter = nullptr;  // this thread's record, taken when it first waits
        bool fUnsettled = false;    // the listener waits for Settle to be armed again
        int fSettlePoll = -1;
        int fSettleListener = -1;
        Place fPlace;
    };

    // Serves one connection; the thread asks for the next itself.
    using Serve = void (*)(int socket);
    // Serves every connection of one thread: calls feed.Next() until it answers -1.
    using ServeThread = void (*)(Feed& feed);

    ConnectionThreads(ConnectionGate& gate, Serve serve) : fGate(gate), fServe(serve) {}
    ConnectionThreads(ConnectionGate& gate, ServeThread serve) : fGate(gate), fServeThread(serve) {}
    ConnectionThreads(ConnectionThreads const&) = delete;
    ConnectionThreads& operator=(ConnectionThreads const&) = delete;
    ~ConnectionThreads();

    // How long a thread waits for its next connection; 0: threads end with their connection.
    void SetIdleWait(std::chrono::seconds wait);
    // Serves `socket` (whose peer is 127.0.0.1 when `loopback`) on a waiting thread or on a new one.
    // False when no thread could be made: the socket and the gate's place are then still the caller's.
    bool Dispatch(int socket, bool loopback = false);
    // accept4 (close-on-exec) that also tells whether the peer is 127.0.0.1, as Feed hands it on:
    // the address comes with the accept, so nobody asks for it again per connection.
    static int Accept(int listener, bool& loopback);
    // From now on a thread whose connection ended first takes a connection already waiting on
    // `listener` (a non-blocking listening socket) itself, with its place kept, and else waits for the
    // next one on the listener; the dispatcher accepts the rest. Called by the dispatcher.
    void SetListener(int listener);
    // Ends that; returns once no thread is inside an accept or waits on the listener, so the caller
    // may close it. Threads that waited on it wait to be handed a connection. Called by the dispatcher.
    void ClearListener();
    // The dispatcher's wait for a connection on the listener set, with no place of the gate held:
    // while some thread waits on the listener it waits for none to (such a thread takes the next
    // connection), then for a connection, Stop or ClearListener. Without the shared instance it polls
    // the listener. A connection may have been taken by another thread meanwhile.
    void AwaitConnection();
    // Wakes the waiting threads and makes every thread end once its connection is done; Dispatch
    // still works (on new threads that end after one connection) until Reopen.
    void Stop();
    void Reopen();
    // Threads alive (serving or waiting) and those waiting.
    unsigned Alive() const;
    unsigned Waiting() const;
    // Waits until no thread is alive, at most `millis`; false when some still are.
    bool WaitGone(std::chrono::milliseconds millis);

private:
    static void Start(void* record);
    void Run(int socket, bool loopback);
    // The next connection for a thread whose connection ended (its place given back meanwhile), or
    // -1 when it should end.
    int NextConnection(Feed& feed);
    // Hands a waiter what it waits for: a connection, or kEnd.
    static void Hand(Waiter& waiter, int socket, bool loopback = false);
    // For a thread whose connection ended, nothing queued and its place given back: waits on the
    // listener for the next connection and accepts it with a place taken. kWatchEnd when the thread
    // should end, kWatchCleared when the listener was cleared (the thread is then listed as waiting,
    // `listed`, before ClearListener can return).
    static constexpr int kWatchEnd = -1;
    static constexpr int kWatchCleared = -2;
    int WatchListener(Feed& feed, int listener, int poll, std::chrono::seconds idle, Waiter*& listed);
    // Lets the listener's next connection wake a waiter again.
    void Rearm(int poll, int listener);
    // One serving thread fewer waits on the listener.
    void StopWatching();
    // Wakes every wait on the shared instance (Stop, ClearListener); Drain undoes it.
    void WakeWatchers();
    void DrainWake();

    ConnectionGate& fGate;
    Serve const fServe = nullptr;
    ServeThread const fServeThread = nullptr;
    mutable std::mutex fLock;
    std::condition_variable fGone;
    std::vector<std::unique_ptr<Waiter>> fRecords;  // guarded by fLock; every record made
    std::vector<Waiter*> fFree;                     // guarded by fLock; records no thread holds
    std::vector<Waiter*> fWaiting;                  // guarded by fLock; the last one is woken first
    std::chrono::seconds fIdleWait{60};             // guarded by fLock
    std::atomic<bool> fIdleThreads{true};           // fIdleWait is not 0
    std::atomic<long> fIdleSeconds{60};             // fIdleWait, read without the lock
    std::atomic<int> fListener{-1};
    std::atomic<int> fPoll{-1};  // the shared epoll instance while a listener is set, else -1
    std::atomic<int> fWake{-1};  // an eventfd in fPoll, readable after Stop or ClearListener
    // Threads that may be inside an accept on fListener or fPoll, or have fPoll to arm again (Settle).
    std::atomic<unsigned> fAccepting{0};
    std::atomic<unsigned> fWatching{0};          // serving threads waiting on the listener
    std::atomic<bool> fDispatcherParked{false};  // written under fLock: AwaitConnection waits for no watcher
    std::condition_variable fUnpark;
    unsigned fAlive = 0;                // guarded by fLock
    std::atomic<bool> fStopped{false};  // written under fLock
};

}  // namespace orvik

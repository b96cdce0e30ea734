#include "server/ConnectionThreads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/ConnectionGate.h"
#include "server/support/Listener.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// Which thread served a connection: a number each thread takes when it first serves (thread ids of
// ended threads are given out again).
int ThisThread() {
    static std::atomic<int> next{0};
    thread_local int const mine = ++next;
    return mine;
}

// What the serving threads did: which thread served which connection. A connection numbered 99
// ends its thread as a cancellation would (a forced unwind from inside the request).
struct Served {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> connections;

    static Served& Get() {
        static Served served;
        return served;
    }
    static void Serve(int socket) {
        Served& s = Get();
        {
            std::lock_guard<std::mutex> hold(s.lock);
            s.connections.emplace_back(socket, ThisThread());
            s.changed.notify_all();
        }
        if (socket == 99) pthread_exit(nullptr);
    }
    // Waits until n connections were served.
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 30s, [&] { return connections.size() >= n; });
    }
};

bool Eventually(auto condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

class ConnectionThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> hold(Served::Get().lock);
        Served::Get().connections.clear();
    }
    // A place first, as the accept loop takes one, then the connection.
    void Connect(int socket) {
        ASSERT_TRUE(gate.Enter());
        ASSERT_TRUE(threads.Dispatch(socket));
    }
    void TearDown() override {
        threads.Stop();
        EXPECT_TRUE(threads.WaitGone(30s));
    }

    ConnectionGate gate{8};
    ConnectionThreads threads{gate, &Served::Serve};
};

TEST_F(ConnectionThreadsTest, AThreadWhoseConnectionEndedServesTheNextAndGivesEachPlaceBack) {
    Connect(1);
    ASSERT_TRUE(Served::Get().WaitFor(1));
    // Its place is back once it waits for the next connection.
    ASSERT_TRUE(Eventually([&] { return threads.Waiting() == 1 && gate.Active() == 0; }));
    Connect(2);
    ASSERT_TRUE(Served::Get().WaitFor(2));
    EXPECT_EQ(Served::Get().connections[0].second, Served::Get().connections[1].second);
    EXPECT_EQ(threads.Alive(), 1u);
    EXPECT_TRUE(gate.WaitIdle(30s));
}

TEST_F(ConnectionThreadsTest, WithoutAnIdleWaitAndAfterStopThreadsEnd) {
    threads.SetIdleWait(0s);
    Connect(1);
    ASSERT_TRUE(Served::Get().WaitFor(1));
    EXPECT_TRUE(threads.WaitGone(30s));
    EXPECT_EQ(gate.Active(), 0u);

    threads.SetIdleWait(3600s);
    Connect(2);
    ASSERT_TRUE(Eventually([&] { return threads.Waiting() == 1; }));
    threads.Stop();  // ends the waiting thread at once, long before its hour
    EXPECT_TRUE(threads.WaitGone(30s));
    // Stopped, a connection is still served, on a thread that ends with it.
    Connect(3);
    ASSERT_TRUE(Served::Get().WaitFor(3));
    EXPECT_TRUE(threads.WaitGone(30s));
    EXPECT_EQ(threads.Waiting(), 0u);
}

TEST_F(ConnectionThreadsTest, AThreadEndedInTheMiddleOfARequestGivesItsPlaceBack) {
    Connect(99);
    ASSERT_TRUE(Served::Get().WaitFor(1));
    EXPECT_TRUE(threads.WaitGone(30s));
    EXPECT_TRUE(gate.WaitIdle(30s));
    // The next connection gets a thread of its own.
    Connect(4);
    ASSERT_TRUE(Served::Get().WaitFor(2));
    EXPECT_NE(Served::Get().connections[0].second, Served::Get().connections[1].second);
}

TEST_F(ConnectionThreadsTest, ConnectionsAtOnceGetThreadsOfTheirOwn) {
    // Each holds its thread until all have begun, so none can serve another's connection.
    static std::atomic<int> begun{0};
    begun = 0;
    ConnectionThreads held{gate, [](int socket) {
                               ++begun;
                               while (begun.load() < 4) std::this_thread::sleep_for(1ms);
                               Served::Serve(socket);
                           }};
    for (int socket = 1; socket <= 4; ++socket) {
        ASSERT_TRUE(gate.Enter());
        ASSERT_TRUE(held.Dispatch(socket));
    }
    ASSERT_TRUE(Served::Get().WaitFor(4));
    EXPECT_EQ(held.Alive(), 4u);
    held.Stop();
    EXPECT_TRUE(held.WaitGone(30s));
    EXPECT_TRUE(gate.WaitIdle(30s));
}

// A listener whose accepted connections are served (and closed) as numbers 100, 101, ... in accept order.
struct Listener : test::Listener {
    static void Serve(int socket) {
        static std::atomic<int> next{100};
        ::close(socket);
        Served::Serve(next++);
    }
};

TEST_F(ConnectionThreadsTest,
       AThreadWhoseConnectionEndedTakesAQueuedConnectionItselfUntilTheListenerIsCleared) {
    Listener listener;
    ConnectionThreads taking{gate, &Listener::Serve};
    taking.SetListener(listener.fd);
    listener.Connect();
    listener.Connect();
    // The dispatcher accepts the first; the thread that served it finds the second queued.
    ASSERT_TRUE(gate.Enter());
    pollfd ready{listener.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
    int const first = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(taking.Dispatch(first));
    ASSERT_TRUE(Served::Get().WaitFor(2));
    EXPECT_EQ(Served::Get().connections[0].second, Served::Get().connections[1].second);
    // Nothing more queued: it waits, its place given back.
    ASSERT_TRUE(Eventually([&] { return taking.Waiting() == 1 && gate.Active() == 0; }));

    // Once cleared, a queued connection stays for the dispatcher, also after the thread's next one.
    taking.ClearListener();
    listener.Connect();
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(taking.Dispatch(::dup(listener.clients[0])));  // any descriptor to close
    ASSERT_TRUE(Served::Get().WaitFor(3));
    ASSERT_TRUE(Eventually([&] { return taking.Waiting() == 1 && gate.Active() == 0; }));
    int const queued = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(queued, 0);
    if (queued >= 0) ::close(queued);
    taking.Stop();
    EXPECT_TRUE(taking.WaitGone(30s));
}

// A thread whose connection ended waits on the listener itself: the next connection is served by it
// with nobody dispatching, a place of the gate taken first, so a full gate holds it in the queue.
TEST_F(ConnectionThreadsTest, AnIdleThreadWaitsOnTheListenerAndTakesAPlaceFirst) {
    Listener listener;
    ConnectionGate one{1};
    ConnectionThreads watching{one, &Listener::Serve};
    watching.SetListener(listener.fd);
    ASSERT_TRUE(one.Enter());
    ASSERT_TRUE(watching.Dispatch(::dup(listener.fd)));  // any descriptor to close
    ASSERT_TRUE(Served::Get().WaitFor(1));
    ASSERT_TRUE(Eventually([&] { return watching.Waiting() == 1 && one.Active() == 0; }));

    listener.Connect();
    ASSERT_TRUE(Served::Get().WaitFor(2));
    ASSERT_TRUE(Eventually([&] { return watching.Waiting() == 1 && one.Active() == 0; }));

    // The gate's one place held here: the connection stays queued until it is given back.
    ASSERT_TRUE(one.Enter());
    listener.Connect();
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> hold(Served::Get().lock);
        EXPECT_EQ(Served::Get().connections.size(), 2u);
    }
    one.Leave();
    ASSERT_TRUE(Served::Get().WaitFor(3));
    ASSERT_TRUE(Eventually([&] { return watching.Waiting() == 1 && one.Active() == 0; }));
    std::lock_guard<std::mutex> hold(Served::Get().lock);
    for (auto const& [socket, thread] : Served::Get().connections)
        EXPECT_EQ(thread, Served::Get().connections[0].second);
    EXPECT_EQ(watching.Alive(), 1u);
    watching.ClearListener();
    watching.Stop();
    EXPECT_TRUE(watching.WaitGone(30s));
}

// The dispatcher's wait ends for a connection no thread waits for, and at Stop.
TEST_F(ConnectionThreadsTest, TheDispatcherWaitsForConnectionsNoThreadWaitsFor) {
    Listener listener;
    ConnectionThreads taking{gate, &Listener::Serve};
    taking.SetListener(listener.fd);
    listener.Connect();
    taking.AwaitConnection();
    bool loopback = false;
    int const first = ConnectionThreads::Accept(listener.fd, loopback);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(loopback);
    ::close(first);

    std::thread dispatcher([&] { taking.AwaitConnection(); });
    taking.Stop();
    dispatcher.join();
    taking.ClearListener();
    EXPECT_TRUE(taking.WaitGone(30s));
}

// A thread that took a connection from its wait on the listener lets the listener wake another thread
// once it settles (the serving function says its first block is out, or, for a function of one
// connection, before it runs): a second connection is served meanwhile by the other waiting thread,
// while the first is still being served.
TEST_F(ConnectionThreadsTest, AConnectionTakenFromTheWaitLetsAnotherThreadTakeTheNextOnceSettled) {
    static std::atomic<int> served{0};
    static std::atomic<bool> secondCame{false};
    // The third connection, the first from the listener, is held until a fourth has been served.
    static auto const serve = [](int socket) {
        ::close(socket);
        if (++served == 3) secondCame = Eventually([] { return served.load() >= 4; });
    };
    struct Form {
        char const* name;
        bool settling;  // the serving function settles its feed itself
    };
    for (Form const form :
         {Form{"settled by the serving function", true}, Form{"a function of one connection", false}}) {
        SCOPED_TRACE(form.name);
        served = 0;
        secondCame = false;
        Listener listener;
        std::unique_ptr<ConnectionThreads> threads;
        if (form.settling)
            threads = std::make_unique<ConnectionThreads>(gate, [](ConnectionThreads::Feed& feed) {
                for (int socket; (socket = feed.Next()) >= 0;) {
                    feed.Settle();
                    serve(socket);
                }
            });
        else
            threads = std::make_unique<ConnectionThreads>(gate, [](int socket) { serve(socket); });
        threads->SetListener(listener.fd);
        // Two threads, which then both wait on the listener.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(gate.Enter());
            ASSERT_TRUE(threads->Dispatch(::dup(listener.fd)));  // any descriptor to close
        }
        ASSERT_TRUE(Eventually([&] { return threads->Waiting() == 2 && served.load() == 2; }));
        listener.Connect();
        ASSERT_TRUE(Eventually([&] { return served.load() == 3; }));
        listener.Connect();
        ASSERT_TRUE(Eventually([&] { return served.load() == 4 && threads->Waiting() == 2; }));
        EXPECT_TRUE(secondCame.load());
        threads->ClearListener();
        threads->Stop();
        EXPECT_TRUE(threads->WaitGone(30s));
    }
}

// Whether each connection's peer is 127.0.0.1 reaches the serving thread from the accept that took
// it, on the dispatcher's hand-over, a new thread's start and the thread's own accept alike.
TEST_F(ConnectionThreadsTest, TheFeedTellsWhetherEachPeerIsTheLoopbackAddress) {
    static std::mutex lock;
    static std::vector<bool> seen;
    seen.clear();
    Listener listener;
    ConnectionThreads feeding{gate, [](ConnectionThreads::Feed& feed) {
                                  for (int socket; (socket = feed.Next()) >= 0;) {
                                      ::close(socket);
                                      std::lock_guard<std::mutex> hold(lock);
                                      seen.push_back(feed.PeerIsLoopback());
                                  }
                              }};
    auto seenCount = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    };
    auto dispatchNext = [&] {
        ASSERT_TRUE(gate.Enter());
        pollfd ready{listener.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 30000), 1);
        bool loopback = true;
        int const socket = ConnectionThreads::Accept(listener.fd, loopback);
        ASSERT_GE(socket, 0);
        ASSERT_TRUE(feeding.Dispatch(socket, loopback));
    };
    // A new thread, then the waiting one handed a connection: from 127.0.0.2, then from 127.0.0.1.
    listener.Connect(0x7F000002);
    dispatchNext();
    ASSERT_TRUE(Eventually([&] { return feeding.Waiting() == 1; }));
    listener.Connect();
    dispatchNext();
    ASSERT_TRUE(Eventually([&] { return feeding.Waiting() == 1 && seenCount() == 2; }));
    // The thread's own accepts: two queued behind the one dispatched.
    feeding.SetListener(listener.fd);
    listener.Connect(0x7F000002);
    listener.Connect();
    listener.Connect(0x7F000002);
    dispatchNext();
    ASSERT_TRUE(Eventually([&] { return seenCount() == 5; }));
    feeding.ClearListener();
    feeding.Stop();
    EXPECT_TRUE(feeding.WaitGone(30s));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false}));
}

}  // namespace
}  // namespace orvik

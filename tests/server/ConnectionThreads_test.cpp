#include "server/ConnectionThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/ConnectionGate.h"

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

}  // namespace
}  // namespace orvik

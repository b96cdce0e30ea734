#include "server/ConnectionGate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/support/Listener.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// A served connection's two ends: the server's, which the gate may shut down, and the peer's, which
// sees it.
struct Connection {
    int ends[2] = {-1, -1};
    Connection() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~Connection() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int Server() const { return ends[0]; }
    // Whether the server's end was shut down within `wait`.
    bool Shut(std::chrono::milliseconds wait) const {
        pollfd peer{ends[1], POLLIN, 0};
        char byte;
        return ::poll(&peer, 1, static_cast<int>(wait.count())) == 1 && ::recv(ends[1], &byte, 1, 0) == 0;
    }
};

// An Enter of its own thread.
struct Entering {
    ConnectionGate& gate;
    std::atomic<bool> entered{false};
    std::thread thread;
    Entering(ConnectionGate& g, int listener)
        : gate(g), thread([this, listener] { entered = gate.Enter(listener); }) {}
    ~Entering() {
        gate.Stop();
        thread.join();
    }
};

TEST(ConnectionGate, AtTheBoundTheConnectionSilentLongestGivesWayToAQueuedOneOneAtATime) {
    test::Listener listener;
    ConnectionGate gate{2};
    Connection older, newer;
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter());
    std::uint64_t const first = gate.Silent(older.Server());
    std::uint64_t const second = gate.Silent(newer.Server());
    listener.Connect();
    Entering waiter(gate, listener.fd);
    EXPECT_TRUE(older.Shut(5000ms));
    // Until its thread has let go, the next one is left alone; the place is still held.
    EXPECT_FALSE(newer.Shut(200ms));
    EXPECT_FALSE(waiter.entered);
    gate.Heard(first);
    // Its thread took no queued connection: the one still queued makes the next give way.
    EXPECT_TRUE(newer.Shut(5000ms));
    gate.Heard(second);
    gate.Leave();
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !waiter.entered && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(waiter.entered);
}

// A connection is told to the gate a moment into its wait, with the time the wait began: it gives way
// by that time, and before one told earlier whose wait began later.
TEST(ConnectionGate, AWaitToldLateCountsFromWhenItBegan) {
    test::Listener listener;
    ConnectionGate gate{2};
    Connection late, early;
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter());
    auto const now = std::chrono::steady_clock::now();
    std::uint64_t const second = gate.Silent(late.Server(), now - 700ms);
    std::uint64_t const first = gate.Silent(early.Server(), now - 900ms);
    listener.Connect();
    Entering waiter(gate, listener.fd);
    EXPECT_TRUE(early.Shut(300ms)) << "silent long enough already";
    EXPECT_FALSE(late.Shut(100ms));
    gate.Heard(first);
    EXPECT_TRUE(late.Shut(5000ms));
    gate.Heard(second);
}

TEST(ConnectionGate, NothingGivesWayWithoutAQueuedConnectionOrOnceItsFirstBlockHasBegun) {
    test::Listener listener;
    ConnectionGate gate{1};
    Connection silent;
    ASSERT_TRUE(gate.Enter());
    std::uint64_t const id = gate.Silent(silent.Server());
    {
        Entering waiter(gate, listener.fd);
        EXPECT_FALSE(silent.Shut(200ms)) << "no connection is queued";
        gate.Heard(id);
        listener.Connect();
        EXPECT_FALSE(silent.Shut(200ms)) << "the connection has begun its first block";
        EXPECT_FALSE(waiter.entered);
        // Without a listener nothing is shut down either, and a place given back lets the waiter in.
        gate.Leave();
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             !waiter.entered && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(waiter.entered);
    }
    gate.Reopen();
    ASSERT_EQ(gate.Active(), 1u);
    {
        // One whose answer may be on its way is left alone for a while, then gives way.
        Connection answering;
        std::uint64_t const young = gate.Silent(answering.Server());
        Entering waiter(gate, listener.fd);
        EXPECT_FALSE(answering.Shut(200ms)) << "silent only briefly";
        EXPECT_TRUE(answering.Shut(5000ms));
        gate.Heard(young);
    }
    gate.Reopen();
    std::uint64_t const again = gate.Silent(silent.Server());
    {
        Entering waiter(gate, -1);
        EXPECT_FALSE(silent.Shut(200ms)) << "an Enter without the listener makes no room";
    }
    gate.Heard(again);
}

}  // namespace
}  // namespace orvik

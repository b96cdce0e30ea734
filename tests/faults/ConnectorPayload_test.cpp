// A peer that declares a large payload and sends little must not make the reader hold the declared
// length: the payload's block grows with the bytes that arrive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "faults/support/Allocation.h"
#include "server/ConnectorProtocol.h"

namespace orvik {
namespace {

std::string Head(uint32_t command, uint32_t length) {
    std::string h;
    for (uint32_t v : {command, 0u, 0u, 0u, length})
        for (int shift : {24, 16, 8, 0}) h.push_back(static_cast<char>(v >> shift));
    return h;
}

TEST(ConnectorPayload, ADeclaredLengthCostsNothingUntilItsBytesArrive) {
    struct Case {
        uint32_t declared;
        size_t sent;
    } const cases[] = {{kMaxServicePayload, 10}, {kMaxServicePayload, 300000}};
    for (Case const& c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::thread peer([&] {
            std::string const bytes = Head(7, c.declared) + std::string(c.sent, 'x');
            for (size_t at = 0; at < bytes.size();) {
                ssize_t const n = write(fds[1], bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            shutdown(fds[1], SHUT_WR);  // the rest never comes
        });
        _OPCommandBlock block{};
        char* payload = nullptr;
        size_t largest = 0;
        bool read = false;
        {
            faults::LargestAllocation record;
            read = ReadBlock(fds[0], &block, &payload, true, 5);
            largest = record.Bytes();
        }
        peer.join();
        close(fds[0]);
        close(fds[1]);
        EXPECT_FALSE(read);
        EXPECT_EQ(payload, nullptr);
        // At most twice what arrived (the block doubles), with a small first block.
        EXPECT_LE(largest, std::max<size_t>(2 * c.sent, 64 * 1024)) << c.declared << " " << c.sent;
    }
}

}  // namespace
}  // namespace orvik

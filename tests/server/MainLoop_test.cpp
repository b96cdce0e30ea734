// A module's main loop takes the main thread while the accept loop serves connections on another.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "capi/orvik_datasource.h"
#include "data/OXSecurity.h"
#include "data/support/TestDatabase.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "server/OrvikService.h"

namespace orvik {
namespace {

// The module loop takes no arguments, so it finds the service here. Set before DoRun and cleared
// after the last wait.
OrvikService* gRunning = nullptr;
std::atomic<bool> gLoopWasAdministrator{false};
std::atomic<bool> gServedMeanwhile{false};

// Connects to the service's listener and reads the first command block the connection sends.
bool Served(int port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bool served = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Turns a silent server into a failed check after ten seconds, where the receive would
        // otherwise block the loop and DoRun with it.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char head[20];
        // MSG_WAITALL asks for the full 20-byte head, so a shorter reply counts as not served.
        served = ::recv(fd, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head);
    }
    ::close(fd);
    return served;
}

void ModuleLoop() {
    OPExecState* state = GetThreadState();
    // A missing thread state leaves the flag false and so fails the test.
    gLoopWasAdministrator = state && OXIsAdministratorSession(state->session);
    // The port reads 0 until the listener is up; 1000 polls of 10 ms allow it about ten seconds.
    for (int i = 0; i < 1000 && gRunning->BoundPort() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gServedMeanwhile = gRunning->BoundPort() != 0 && Served(gRunning->BoundPort());
}

void OtherLoop() {}

TEST(MainLoop, AModuleLoopRunsAsAdministratorWhileRequestsAreServed) {
    test::StartTestDatabase();
    OrvikService service;
    // Port 0 lets the system choose a free one, which BoundPort then reports.
    service.Settings().listenPort = 0;
    gRunning = &service;
    ASSERT_EQ(orvik_setMainLoop(&ModuleLoop), 0);
    // A second registration must fail without replacing the first.
    EXPECT_EQ(orvik_setMainLoop(&OtherLoop), -10000);
    EXPECT_EQ(orvik_getMainLoop(), &ModuleLoop) << "the first loop stays";

    service.DoRun();  // returns when the module's loop does
    EXPECT_TRUE(gLoopWasAdministrator);
    EXPECT_TRUE(gServedMeanwhile);
    EXPECT_EQ(service.BoundPort(), 0) << "the listener is closed once the loop has ended";
    // Lets requests finish before the service goes out of scope.
    EXPECT_TRUE(service.WaitForRequests(10000));
    gRunning = nullptr;
}

}  // namespace
}  // namespace orvik

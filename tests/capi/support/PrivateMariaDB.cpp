/*
 * Runs a private MariaDB server for tests, in a temporary folder and on a free loopback port.
 * Starting it creates the folder, lets the install program fill the data directory, writes the
 * initial SQL and launches the server, with up to three attempts on fresh ports. It succeeds once
 * the port accepts a connection; otherwise it answers false with the reason in fError. The
 * destructor stops the server and removes the folder, also after a failed start.
 */
#include "capi/support/PrivateMariaDB.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace orvik::test {

namespace {

constexpr char kServer[] = "/usr/sbin/mariadbd";
constexpr char kInstall[] = "/usr/bin/mariadb-install-db";

// Runs a program with its output into `log`; the argument vector is built before the fork, since
// the child of a threaded process may only exec.
pid_t Spawn(std::vector<std::string> words, std::string const& log) {
    // The pointers refer to the strings in words, which this call owns, so they stay valid until
    // the fork has copied them.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Appending lets several attempts share one log. The descriptor itself closes on exec, while
    // its duplicates on 1 and 2 stay open for the program.
    int const out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t const child = ::fork();
    if (child == 0) {
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    // This is -1 when the fork failed. A program that could not be executed shows up later, as
    // exit status 127.
    return child;
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
// port is released again on return, so another process may take it before the server does. The
// answer is 0 when either call fails.
int FreePort() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool Accepts(int port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in const address = Loopback(port);
    // A completed TCP connection is enough; no login is tried.
    bool const ok = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A server started by root drops to the "mysql" user; its folder must then be that user's.
std::vector<std::string> UserArgument(std::string const& folder) {
    // Without root rights the server runs as the current user and needs no argument.
    if (::geteuid() != 0) return {};
    passwd const* user = ::getpwnam("mysql");
    // Without a "mysql" account, or when the folder cannot be given to it, the server is told to
    // stay root.
    if (!user) return {"--user=root"};
    std::error_code ec;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder, ec))
        if (::chown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) break;
    // The recursive walk visits only what lies inside the folder, so the folder itself is changed
    // here.
    if (::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) return {"--user=root"};
    return {"--user=mysql"};
}

std::string Slurp(std::string const& path) {
    // A file that cannot be opened reads as empty text, so an error message then ends after its
    // first line.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

bool PrivateMariaDB::Available() {
    return ::access(kServer, X_OK) == 0 && ::access(kInstall, X_OK) == 0;
}

PrivateMariaDB::~PrivateMariaDB() {
    // Only a real process id may reach kill: 0 would signal the caller's own process group and -1
    // every process it may signal.
    if (fServer > 0) {
        ::kill(fServer, SIGTERM);
        int status = 0;
        bool ended = false;
        // The server gets 300 waits of 100 ms, about 30 seconds, to end by itself before it is
        // killed. Both paths also collect its exit status, so no zombie remains.
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = ::waitpid(fServer, &status, WNOHANG) == fServer;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            ::kill(fServer, SIGKILL);
            ::waitpid(fServer, &status, 0);
        }
    }
    // Removed only after the server has ended, since it writes here until then. The error code
    // form keeps a failed removal from throwing out of the destructor.
    if (!fFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(fFolder, ec);
    }
}

bool PrivateMariaDB::RunInstall() {
    // The option --no-defaults has to come first, or the program rejects it. With InnoDB off
    // another default engine must be named, and the server's own arguments repeat this pair.
    std::vector<std::string> words = {kInstall,
                                      "--no-defaults",
                                      "--datadir=" + fFolder + "/data",
                                      "--tmpdir=" + fFolder,
                                      "--auth-root-authentication-method=normal",
                                      "--skip-test-db",
                                      "--skip-name-resolve",
                                      "--innodb=OFF",
                                      "--default-storage-engine=Aria"};
    for (std::string const& word : UserArgument(fFolder)) words.push_back(word);
    pid_t const child = Spawn(words, fFolder + "/install.log");
    int status = 0;
    // The exit status has a meaning only after a normal exit, so that is tested first.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fError = "mariadb-install-db failed:\n" + Slurp(fFolder + "/install.log");
        return false;
    }
    return true;
}

bool PrivateMariaDB::Start(std::string const& initSQL) {
    // Memory-backed when the machine has it: the server syncs every table it writes.
    char const* tmp = std::getenv("TMPDIR");
    std::string const base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string tmpl = base + "/orvik-mariadb-XXXXXX";
    // mkdtemp replaces the six X in place. The folder is recorded only after it succeeds, so the
    // destructor has nothing to remove otherwise.
    if (!::mkdtemp(tmpl.data())) {
        fError = "no temporary folder";
        return false;
    }
    fFolder = tmpl;
    fSocket = fFolder + "/mariadb.sock";
    if (!RunInstall()) return false;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server reads it.
    std::ofstream(fFolder + "/init.sql") << initSQL;
    // Asked again after the install, because the files written since then must also be given to
    // the server's user.
    std::vector<std::string> const user = UserArgument(fFolder);

    for (int attempt = 0; attempt < 3; ++attempt) {
        fPort = FreePort();
        std::vector<std::string> words = {kServer,
                                          "--no-defaults",
                                          "--datadir=" + fFolder + "/data",
                                          "--tmpdir=" + fFolder,
                                          "--port=" + std::to_string(fPort),
                                          "--bind-address=127.0.0.1",
                                          "--socket=" + fSocket,
                                          "--pid-file=" + fFolder + "/mariadb.pid",
                                          "--skip-name-resolve",
                                          "--innodb=OFF",
                                          "--default-storage-engine=Aria",
                                          "--skip-log-bin",
                                          "--init-file=" + fFolder + "/init.sql",
                                          "--log-error=" + fFolder + "/error.log"};
        for (std::string const& word : user) words.push_back(word);
        fServer = Spawn(words, fFolder + "/server.log");
        for (int i = 0; i < 300 && fServer > 0; ++i) {
            int status = 0;
            // The process is checked before the port: if it has ended, a connection could only
            // reach some other program listening there.
            if (::waitpid(fServer, &status, WNOHANG) == fServer) {
                fServer = -1;  // it ended: perhaps the port was taken meanwhile
                break;
            }
            if (Accepts(fPort)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A server that still runs after about 30 seconds without accepting is not tried again;
        // the destructor stops it. One that ended, or could not be forked, leads to the next
        // attempt.
        if (fServer > 0) break;
    }
    fError = "mariadbd did not start:\n" + Slurp(fFolder + "/error.log");
    return false;
}

}  // namespace orvik::test

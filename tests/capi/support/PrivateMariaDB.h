// A MariaDB server of Debian's mariadb-server started for one test: --no-defaults, a fresh data folder
// in a temporary folder, its own socket there and a free port on 127.0.0.1, without privileges of its
// own (as the "mysql" user when the test runs as root). Stopped and removed with the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvik::test {

class PrivateMariaDB {
public:
    PrivateMariaDB() = default;
    ~PrivateMariaDB();
    PrivateMariaDB(PrivateMariaDB const&) = delete;
    PrivateMariaDB& operator=(PrivateMariaDB const&) = delete;

    // True when the programs are installed.
    static bool Available();
    // Makes the data folder and starts the server, which runs `initSQL` (one statement per line) with
    // every privilege before it accepts connections. False, with the reason in Error(), when it does
    // not come up within 30 s.
    bool Start(std::string const& initSQL);

    int Port() const { return fPort; }
    std::string const& Socket() const { return fSocket; }
    std::string const& Error() const { return fError; }

private:
    bool RunInstall();

    std::string fFolder;
    std::string fSocket;
    std::string fError;
    int fPort = 0;
    pid_t fServer = -1;
};

}  // namespace orvik::test

// The settings of the connector service: the configuration file "orvikservice.conf" of the working
// folder, then the command line (which overrides it). Every accepted line or option prints what it
// changed, as the service reports its set-up on the console.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/osCPU.h"

namespace orvik {

// The default of maxconnections: 16 per usable processor, from 16 to 512. A thread serves each
// connection; hundreds of runnable threads per core cost CPU per request and preempt lock holders, and
// a thread idle for every arriving connection sleeps and is woken once more per request, where one
// that finds the next connection queued takes it at once.
unsigned DefaultMaxConnections(unsigned cpus);

struct ServiceSettings {
    std::uint16_t listenPort = 14550;
    // Only the connector should reach the listener: it is trusted with the request's credentials and
    // the files it reads, so the default is the loopback address.
    std::string listenAddr = "127.0.0.1";
    // When set, the listener is a local socket at this path (mode 0660) instead of the TCP port: a
    // connector on the same machine then skips TCP's handshake and segments, and only the socket's
    // owner and group can reach it.
    std::string listenPath;
    bool localFiles = false;
    // Whether a peer at 127.0.0.1 may have page files read locally even when localFiles is off.
    bool localPeerFiles = true;
    std::string documentRoot;
    std::string storageHost = "localhost";
    // The internal database password: the "storagepassword" key, else the first line of
    // storagePasswordFile (made with a random value, mode 0600, at the first start).
    std::string storagePassword;
    std::string storagePasswordFile = "OrvikMySQL/storage.pass";
    // Where a generated password of the default administrator is written (0600), never to a log; a
    // password put there before the first start is used instead.
    std::string adminPasswordFile = "OrvikMySQL/admin.pass";
    std::string pidFile = "/tmp/OrvikService.pid";
    // The folder whose files a request may name as its uploads.
    std::string uploadFolder = "/tmp";
    // TLS ("tlscertfile", "tlskeyfile", "tlscafile"): the certificate chain and key a page's TLS server
    // socket presents (none built in: without them such a socket accepts nobody), and certificates
    // trusted beside the system's by TLS clients and transfers.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    std::string tlsCAFile;
    // The console's file ("consolefile"): the server opens it (appending, made 0600) as its standard
    // output and error, and again on SIGUSR1, after a rotation moved it. Empty: the standard output the
    // process was given.
    std::string consoleFile;

    // Limits of the running server ("connectorwait", "firstblockwait", "maxconnections", "threadidle",
    // "timelimit", "diskwait", "memorylimit", "maxparameters", "maxformbody"; the options of the same names).
    // How long one block may take to arrive from the connector or go out to it, in seconds.
    int connectorWait = 300;
    // How long a new connection may take to begin its first block, in seconds (at most the connector
    // wait): a peer that connects and sends nothing holds a place no longer.
    int firstBlockWait = 10;
    // Connections served at once; more wait in the listen queue.
    unsigned maxConnections = DefaultMaxConnections(osUsableCPUs());
    // How long a thread whose connection ended waits for the next one, in seconds; 0: it ends.
    int threadIdle = 60;
    // The time limit of a request, in seconds, where the site sets none; 0: no limit.
    long timeLimit = 300;
    // How long a write may wait for disk space in the embedded engine before the space it keeps in
    // reserve is given to it, in seconds; writes beginning while the disk is full fail at once. 0:
    // writes wait as long as the engine makes them.
    long diskWait = 10;
    // What one request's values may take, in bytes; 0: no limit.
    std::uint64_t memoryLimit = 256u * 1024 * 1024;
    // Parameters a request may carry (query, form body and cookies together).
    unsigned maxParameters = 10000;
    // The largest form body that is decoded, in bytes.
    std::uint64_t maxFormBody = 16u * 1024 * 1024;
    // Whether the built-in data source's statement lines (detail level) are logged ("logstatements":
    // 1 or 0).
    int logStatements = 1;

    // One line of the configuration file (without its line end). Lines beginning with '#' and lines
    // without a key are ignored.
    void ReadConfigLine(std::string const& line);
    // Reads the file when it exists; silently nothing otherwise.
    void ReadConfigFile(char const* path);
    // One command-line argument ("--name=value"). The working folder and user switch act at once.
    void ReadOption(char const* argument);

    // The password to log in with: the configured one, or the file's (created when missing). Empty
    // when neither can be had; the reason is printed, never the password.
    std::string StoragePassword() const;
};

// Switches the process to the named user: supplementary groups, group, then user, each checked. True
// when switched; false when there is no such user. Ends the process (exit code 1) when the user exists
// but a step fails while the process runs as root, so it never goes on privileged by mistake.
bool SwitchToUser(char const* name, bool announceAsOption);

}  // namespace orvik

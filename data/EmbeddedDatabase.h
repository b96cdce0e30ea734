// The SQL engine inside the process: MariaDB's embedded server over one data folder.
//
// Start once per process, in the main thread, before any other thread touches the database; the
// library cannot be started again after Stop. Start installs the Foundation's thread hooks, so every
// thread started through osThread::Run registers with the engine for its lifetime; other threads
// that issue statements hold an osThreadRegistration. Nothing listens on a network port.
//
// The data folder is locked with flock for the life of the server, so a second process on the same
// folder fails at once instead of waiting on the engine's own locks.
#pragma once

struct st_mysql;  // the library's connection object (MYSQL)

namespace orvik {

class EmbeddedDatabase {
public:
    // Starts the engine over `dataFolder` (created with mode 0700 when missing; a relative path is
    // taken from the working directory). 0; -9956 when already started or stopped before, or for an
    // empty path; -9975 when another process holds the folder; -9990 when the folder cannot be made
    // or the engine refuses to start. The reason is logged at level 0.
    static int Start(char const* dataFolder);
    // Ends the engine. Every connection must be closed first. Only the starting thread may call it.
    static void Stop();
    // Called by Stop on its thread before the library ends (null: none), so that a layer above can
    // close the connections it keeps between requests.
    static void SetStopHook(void (*hook)());
    static bool IsRunning();
    // The absolute data folder of the running engine; empty when not running.
    static char const* DataFolder();

    // A new connection object set up for the engine (embedded connection, byte-preserving character
    // set), not yet connected; null when not running. The caller connects and closes it.
    static st_mysql* NewConnection();
    // NewConnection connected with `clientFlags`; null (and the reason logged at level 1) when the
    // engine refuses.
    static st_mysql* Connect(unsigned long clientFlags);
};

}  // namespace orvik

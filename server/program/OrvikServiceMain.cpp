// OrvikService: the application server program. Started from its installation folder, which holds
// the database folder "OrvikMySQL", the configuration file and the start-up folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "capi/orvik_log.h"
#include "data/EmbeddedDatabase.h"
#include "data/StorageManager.h"
#include "foundation/osSignals.h"
#include "runtime/OPWatchdog.h"
#include "server/OrvikService.h"
#include "server/ProcessEntry.h"
#include "server/ServiceSettings.h"

namespace {

// The user to run as: the --runas argument when one is given, else "orvik".
std::string RunAsUser(int argc, char** argv) {
    std::string name = "orvik";
    for (int i = 1; i < argc; ++i) {
        if (strncasecmp(argv[i], "--runas", 7) != 0) continue;
        char const* equals = std::strchr(argv[i], '=');
        name = equals ? equals + 1 : "";
        if (!name.empty() && (name[0] == '\'' || name[0] == '"')) name.erase(0, 1);
        if (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.pop_back();
    }
    return name;
}

// Made anew on every start, never through a link another user left in its place.
void WritePidFile(std::string const& path) {
    ::unlink(path.c_str());
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[32];
    int const n = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
    ssize_t const written = ::write(fd, text, static_cast<size_t>(n));
    (void)written;
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvik;
    std::string const user = RunAsUser(argc, argv);
    if (!SwitchToUser(user.c_str(), false))
        std::printf("ERROR: unable to find user \"%s\". Not switching.\n", user.c_str());
    if (!std::setlocale(LC_ALL, "en_US")) std::setlocale(LC_ALL, "C");
    ::umask(2);
    std::fflush(stdout);
    // The database starts threads of its own: they must inherit the blocked termination signals, so
    // that only the server's signal thread takes them.
    osBlockTerminationSignals();

    // The database and the password files live here: the service user's alone.
    ::mkdir("OrvikMySQL", 0700);
    if (EmbeddedDatabase::Start("OrvikMySQL/databases") != 0) {
        std::fprintf(stderr, "OrvikService: the embedded database did not start\n");
        return 1;
    }

    bool failed = false;
    std::string pidFile;
    if (orvik_initialize(argc, argv) == 0) {
        pidFile = gService.load()->Settings().pidFile;
        WritePidFile(pidFile);
        orvik_run();
        failed = gService.load() && gService.load()->StartFailed();
        orvik_terminate();
    }

    OrvikExecutorWatchDogStop();
    StorageManager::Instance()->Logout();
    EmbeddedDatabase::Stop();
    if (!pidFile.empty()) ::unlink(pidFile.c_str());
    orvik_logFlush();
    return failed ? 1 : 0;
}

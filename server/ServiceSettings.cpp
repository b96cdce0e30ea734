/*
 * Turns configuration lines and command-line arguments into the fields of ServiceSettings, obtains
 * the storage password and switches the process to another user. ReadConfigFile feeds its lines
 * one by one to ReadConfigLine; ReadOption takes one argument at a time, and both hand numeric
 * limits to the table in ReadLimit. Each call overwrites the field it names, so the later source
 * wins and the file has to be read before the options. StoragePassword works on the finished
 * settings and checks its file against the effective user, so its result depends on whether a user
 * switch came before it.
 */
#include "server/ServiceSettings.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace orvik {

namespace {

// The position of `key` in `line`, ignoring case; npos when absent.
std::size_t FindKey(std::string const& line, char const* key) {
    // strcasestr finds the key at any position, even inside a value, so the order in which callers
    // try their keys decides what a line means.
    char const* hit = strcasestr(line.c_str(), key);
    return hit ? static_cast<std::size_t>(hit - line.c_str()) : std::string::npos;
}

// The value after a key: one separator skipped whatever it is, then blanks and control characters;
// trailing blanks and control characters cut.
std::string ValueAfter(std::string const& line, std::size_t keyEnd) {
    // For "pidfile = /run/a.pid" the key ends at 7, the blank there is the skipped separator, and
    // the value starts at the '='. For "pidfile=/run/a.pid" the skipped character is the '='
    // itself.
    std::size_t start = keyEnd + 1;
    while (start < line.size() && static_cast<unsigned char>(line[start]) >= 1 &&
           static_cast<unsigned char>(line[start]) <= 32)
        ++start;
    // A line that ends with its key gives an empty value, and the caller then stores that empty
    // text over the default.
    if (start >= line.size()) return {};
    std::size_t end = line.size();
    while (end > start && static_cast<unsigned char>(line[end - 1]) <= 32) --end;
    return line.substr(start, end - start);
}

// Compares only the length of name, so whatever follows it, such as "=value", is left out of the
// match. An option whose name begins with another option's whole name would have to be tested
// before it.
bool OptionIs(char const* argument, char const* name) {
    return strncasecmp(argument, name, std::strlen(name)) == 0;
}

std::string RandomPassword() {
    static char const kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    // The size without the closing NUL: 24 capitals, 25 small letters and 8 digits make 57.
    // Letters and digits that are easily confused, such as I, O, l, 0 and 1, are left out.
    constexpr std::size_t kLetters = sizeof kAlphabet - 1;
    std::string password;
    while (password.size() < 24) {
        unsigned char bytes[32];
        // A call that does not fill the whole buffer is discarded and repeated, so no byte is used
        // that the kernel did not write.
        if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) continue;
        // Keeps the letters equally likely. 256 / 57 * 57 is 228, so bytes 0 to 227 give each
        // letter four times and bytes 228 to 255 are dropped; without that limit the first 28
        // letters would come up more often. A round that yields too few letters is followed by
        // another.
        for (unsigned char b : bytes)
            if (b < 256 / kLetters * kLetters && password.size() < 24) password += kAlphabet[b % kLetters];
    }
    return password;
}

// A whole decimal number from `low` to `high`; false (and `out` unchanged) otherwise.
template <typename Number>
bool ParseNumber(std::string const& text, Number low, Number high, Number& out) {
    // strtoull itself would accept leading blanks and a sign, and would turn "-1" into a huge
    // number, so the first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    // strtoull reports overflow through errno and does not clear it on success, so an older error
    // would otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    unsigned long long const n = std::strtoull(text.c_str(), &end, 10);
    // *end is 0 only when the digits reach the end of the text: "60" passes, while "60s" stops at
    // the 's' and is refused. The bounds are compared as unsigned long long, so low must not be
    // negative.
    if (errno != 0 || *end != 0 || n < static_cast<unsigned long long>(low) ||
        n > static_cast<unsigned long long>(high))
        return false;
    out = static_cast<Number>(n);
    return true;
}

// The limits, by key (configuration file) and option name: the text that names them, and how to set
// them from a value. True when the key was one of them.
bool ReadLimit(ServiceSettings& s, char const* key, std::string const& value) {
    // One row per limit. The two functions hide the field's type, so int, long, unsigned and
    // 64-bit fields share one loop; captureless lambdas convert to these plain function pointers.
    // A new limit needs only a row here and a field in ServiceSettings.
    struct Limit {
        char const* key;
        char const* what;
        bool (*set)(ServiceSettings&, std::string const&);
        long long (*get)(ServiceSettings const&);
    };
    static Limit const kLimits[] = {
        {"connectorwait", "connector wait (seconds)",
         [](ServiceSettings& s, std::string const& v) { return ParseNumber(v, 1, 86400, s.connectorWait); },
         [](ServiceSettings const& s) -> long long { return s.connectorWait; }},
        {"firstblockwait", "first block wait (seconds)",
         [](ServiceSettings& s, std::string const& v) { return ParseNumber(v, 1, 86400, s.firstBlockWait); },
         [](ServiceSettings const& s) -> long long { return s.firstBlockWait; }},
        {"maxconnections", "connections served at once",
         [](ServiceSettings& s, std::string const& v) {
             return ParseNumber(v, 1u, 100000u, s.maxConnections);
         },
         [](ServiceSettings const& s) -> long long { return s.maxConnections; }},
        {"threadidle", "seconds a connection thread waits for the next connection",
         [](ServiceSettings& s, std::string const& v) { return ParseNumber(v, 0, 86400, s.threadIdle); },
         [](ServiceSettings const& s) -> long long { return s.threadIdle; }},
        {"timelimit", "request time limit (seconds, 0: none)",
         [](ServiceSettings& s, std::string const& v) { return ParseNumber(v, 0L, 31536000L, s.timeLimit); },
         [](ServiceSettings const& s) -> long long { return s.timeLimit; }},
        {"diskwait", "seconds a database write waits for disk space",
         [](ServiceSettings& s, std::string const& v) { return ParseNumber(v, 0L, 86400L, s.diskWait); },
         [](ServiceSettings const& s) -> long long { return s.diskWait; }},
        {"memorylimit", "request memory limit (bytes, 0: none)",
         [](ServiceSettings& s, std::string const& v) {
             return ParseNumber<std::uint64_t>(v, 0, 1ull << 50, s.memoryLimit);
         },
         [](ServiceSettings const& s) -> long long { return static_cast<long long>(s.memoryLimit); }},
        {"maxparameters", "parameters per request",
         [](ServiceSettings& s, std::string const& v) {
             return ParseNumber(v, 1u, 100000000u, s.maxParameters);
         },
         [](ServiceSettings const& s) -> long long { return s.maxParameters; }},
        {"logstatements", "statement lines in the log (1: on, 0: off)",
         [](ServiceSettings& s, std::string const& v) { return ParseNumber(v, 0, 1, s.logStatements); },
         [](ServiceSettings const& s) -> long long { return s.logStatements; }},
        {"maxformbody", "form body bytes decoded",
         [](ServiceSettings& s, std::string const& v) {
             return ParseNumber<std::uint64_t>(v, 0, 1ull << 40, s.maxFormBody);
         },
         [](ServiceSettings const& s) -> long long { return static_cast<long long>(s.maxFormBody); }},
    };
    for (Limit const& limit : kLimits) {
        // The whole key must match, ignoring case, unlike the partial matches used for the other
        // configuration keys and options.
        if (strcasecmp(key, limit.key) != 0) continue;
        if (limit.set(s, value))
            std::printf("Using %s: %lld\n", limit.what, limit.get(s));
        else
            std::printf("Ignoring the %s \"%s\": not a number in range; keeping %lld\n", limit.what,
                        value.c_str(), limit.get(s));
        // True even when the value was refused: the key is known, the field keeps its former
        // value, and ReadOption must not go on to report an unknown argument.
        return true;
    }
    return false;
}

}  // namespace

// The count is compared before it is multiplied, so a large cpus cannot overflow. 0 counts as 1
// and gives 16, 8 gives 128, and from 32 upwards the result stays at 512.
unsigned DefaultMaxConnections(unsigned cpus) {
    constexpr unsigned kPerCPU = 16, kMost = 512;
    if (cpus == 0) cpus = 1;
    return cpus >= kMost / kPerCPU ? kMost : kPerCPU * cpus;
}

// A line sets at most one field, that of the first branch that matches, so the order of the
// branches is part of the file format. Keys tested with strncasecmp must stand at the start of the
// line; keys tested with FindKey may stand anywhere in it. Lines that match none of them are tried
// as limits.
void ServiceSettings::ReadConfigLine(std::string const& line) {
    if (line.empty() || line[0] == '#') return;
    std::size_t at;
    // The TLS keys count only at the line's start: their file names often hold other keys' letters.
    if (strncasecmp(line.c_str(), "tlscertfile", 11) == 0) {
        tlsCertFile = ValueAfter(line, 11);
        std::printf("Using TLS certificate file \"%s\"\n", tlsCertFile.c_str());
    } else if (strncasecmp(line.c_str(), "tlskeyfile", 10) == 0) {
        tlsKeyFile = ValueAfter(line, 10);
        std::printf("Using TLS key file \"%s\"\n", tlsKeyFile.c_str());
    } else if (strncasecmp(line.c_str(), "consolefile", 11) == 0) {
        consoleFile = ValueAfter(line, 11);
        std::printf("Using console file \"%s\"\n", consoleFile.c_str());
    } else if (strncasecmp(line.c_str(), "listenpath", 10) == 0) {
        listenPath = ValueAfter(line, 10);
        std::printf("Using listen path \"%s\"\n", listenPath.c_str());
    } else if (strncasecmp(line.c_str(), "tlscafile", 9) == 0) {
        tlsCAFile = ValueAfter(line, 9);
        std::printf("Using TLS CA file \"%s\"\n", tlsCAFile.c_str());
        // Then: a folder's name may hold another key's letters ("/srv/reports").
    } else if ((at = FindKey(line, "uploadfolder")) != std::string::npos) {
        uploadFolder = ValueAfter(line, at + std::strlen("uploadfolder"));
        std::printf("Using upload folder \"%s\"\n", uploadFolder.c_str());
    } else if ((at = FindKey(line, "port")) != std::string::npos) {
        long const port = line.size() > 5 ? std::strtol(line.c_str() + 5, nullptr, 10) : 0;
        listenPort = static_cast<std::uint16_t>(port);
        std::printf("Got port %d\n", listenPort);
    } else if ((at = FindKey(line, "localfiles")) != std::string::npos) {
        localFiles = true;
        std::printf("Using local files\n");
    } else if ((at = FindKey(line, "documentroot")) != std::string::npos) {
        documentRoot = ValueAfter(line, at + std::strlen("documentroot"));
        std::printf("Using document root \"%s\"\n", documentRoot.c_str());
    } else if ((at = FindKey(line, "storagehost")) != std::string::npos) {
        storageHost = ValueAfter(line, at + std::strlen("storagehost"));
        std::printf("Using storage host \"%s\"\n", storageHost.c_str());
    } else if ((at = FindKey(line, "listenaddr")) != std::string::npos) {
        listenAddr = ValueAfter(line, at + std::strlen("listenaddr"));
        std::printf("Using listen address \"%s\"\n", listenAddr.c_str());
    } else if ((at = FindKey(line, "storagepassword")) != std::string::npos) {
        storagePassword = ValueAfter(line, at + std::strlen("storagepassword"));
        // Unlike the other branches, this one leaves the value out of its message, because the
        // console output may be kept in a file.
        std::printf("Using the configured storage password\n");
    } else if ((at = FindKey(line, "pidfile")) != std::string::npos) {
        pidFile = ValueAfter(line, at + std::strlen("pidfile"));
        std::printf("Using pid file \"%s\"\n", pidFile.c_str());
    } else {
        // "key value", "key=value" or "key: value".
        std::size_t const keyEnd = line.find_first_of(" \t:=");
        if (keyEnd != std::string::npos) {
            std::size_t start = line.find_first_not_of(" \t", keyEnd);
            if (start != std::string::npos && (line[start] == '=' || line[start] == ':')) ++start;
            // ValueAfter skips one character itself, so it is given start - 1. In "timelimit = 60"
            // the key ends at 9, the '=' stands at 10 and start becomes 11; ValueAfter begins at
            // 11, skips the blank and returns "60". When only blanks follow the key, start is npos
            // and the value is empty, which ParseNumber refuses.
            std::string const value = start < line.size() ? ValueAfter(line, start - 1) : std::string();
            ReadLimit(*this, line.substr(0, keyEnd).c_str(), value);
        }
    }
}

void ServiceSettings::ReadConfigFile(char const* path) {
    std::ifstream in(path);
    if (!in) return;
    char full[4096];
    // The resolved path shows which file was meant when path is relative; if it cannot be
    // resolved, the path is printed as given.
    std::printf("Found conf file %s\n", realpath(path, full) ? full : path);
    std::string line;
    while (std::getline(in, line)) ReadConfigLine(line);
}

void ServiceSettings::ReadOption(char const* argument) {
    char const* equals = std::strchr(argument, '=');
    std::string value = equals ? equals + 1 : "";
    if (!value.empty() && (value[0] == '\'' || value[0] == '"')) {
        value.erase(0, 1);
        if (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.pop_back();
    }
    // The limits come first and need an equals sign. The test for "--" also ensures that equals
    // lies at or behind argument + 2, so the range for the name is valid. In "--timelimit=60" the
    // name handed over is "timelimit".
    if (equals && std::strncmp(argument, "--", 2) == 0 &&
        ReadLimit(*this, std::string(argument + 2, equals).c_str(), value))
        return;
    if (OptionIs(argument, "--workingdir")) {
        std::printf("Changing working directory to: %s\n", value.c_str());
        // Relative paths opened after this option are looked up in the new folder, so its place
        // among the arguments matters.
        if (chdir(value.c_str()) != 0)
            std::printf("Unable to change working directory to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--docroot")) {
        documentRoot = value;
        std::printf("Changing document root to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--listenport")) {
        listenPort = static_cast<std::uint16_t>(std::atoi(value.c_str()));
        std::printf("Changing listen port to: %d\n", listenPort);
    } else if (OptionIs(argument, "--consolefile")) {
        consoleFile = value;
        std::printf("Changing console file to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--listenpath")) {
        listenPath = value;
        std::printf("Changing listen path to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--listenaddr")) {
        listenAddr = value;
        std::printf("Changing listen address to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--storageaddr")) {
        storageHost = value;
        std::printf("Changing storage host to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--storageport")) {
        std::printf("Changing storage port to: %d\n", std::atoi(value.c_str()));
    } else if (OptionIs(argument, "--localfiles")) {
        // Anything but "false" or "no" switches this on, including a missing value, so a bare
        // "--localfiles" means true.
        localFiles = strcasecmp(value.c_str(), "false") != 0 && strcasecmp(value.c_str(), "no") != 0;
        std::printf("Changing use local files to: %s\n", localFiles ? "true" : "false");
    } else if (OptionIs(argument, "--localpeerfiles")) {
        localPeerFiles = strcasecmp(value.c_str(), "false") != 0 && strcasecmp(value.c_str(), "no") != 0;
        std::printf("Changing local files for a loopback peer to: %s\n", localPeerFiles ? "true" : "false");
    } else if (OptionIs(argument, "--pidfile")) {
        pidFile = value;
        std::printf("Changing pid file to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--tlscertfile")) {
        tlsCertFile = value;
        std::printf("Changing TLS certificate file to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--tlskeyfile")) {
        tlsKeyFile = value;
        std::printf("Changing TLS key file to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--tlscafile")) {
        tlsCAFile = value;
        std::printf("Changing TLS CA file to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--uploadfolder")) {
        uploadFolder = value;
        std::printf("Changing upload folder to: %s\n", value.c_str());
    } else if (OptionIs(argument, "--runas")) {
        if (!SwitchToUser(value.c_str(), true)) std::printf("Unable to change user to: %s\n", value.c_str());
    } else {
        std::printf("Unknown argument: %s\n", argument);
    }
}

// The configured password wins, and the file is then not touched. Otherwise the file is opened
// first and created only when that fails. An empty result stands for every failure, so the caller
// needs to test for it.
std::string ServiceSettings::StoragePassword() const {
    if (!storagePassword.empty()) return storagePassword;
    if (storagePasswordFile.empty()) return {};
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
    // descriptor from programs this process may start.
    int fd = open(storagePasswordFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // First start: a random value that only this user may read.
        std::string const made = RandomPassword() + "\n";
        // O_EXCL makes creation fail when something already exists under this name, so a file that
        // merely could not be opened is neither overwritten nor reused. Mode 0600 applies from the
        // moment the file exists.
        fd = open(storagePasswordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, made.data(), made.size()) != static_cast<ssize_t>(made.size())) {
            if (fd >= 0) close(fd);
            std::printf("Unable to create the storage password file %s\n", storagePasswordFile.c_str());
            return {};
        }
        close(fd);
        // The file holds 24 letters and a line end; the password returned is without the line end,
        // the same text a later start reads back.
        return made.substr(0, made.size() - 1);
    }
    struct stat st {};
    // Tests the open descriptor and not the path, so the file examined is the one read below. Any
    // permission bit for group or others refuses it: 0640 & 077 leaves 040, while 0600 leaves 0.
    // The owner must be the effective user at the time of the call.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        close(fd);
        std::printf(
            "Ignoring the storage password file %s: it must be a file of this user that no one else "
            "may read or write\n",
            storagePasswordFile.c_str());
        return {};
    }
    char buffer[256];
    // One read of at most 255 bytes is used, and a failed read gives an empty password.
    ssize_t const n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Cuts at the first CR or LF, so a file written by an editor with either kind of line end
    // gives the same password.
    std::size_t const end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

bool SwitchToUser(char const* name, bool announceAsOption) {
    struct passwd* user = getpwnam(name);
    if (!user) return false;
    if (announceAsOption)
        std::printf("Changing user to: %s. gid=%d uid=%d\n", name, static_cast<int>(user->pw_gid),
                    static_cast<int>(user->pw_uid));
    else
        std::printf("Found user \"%s\". gid=%d uid=%d\n", name, static_cast<int>(user->pw_gid),
                    static_cast<int>(user->pw_uid));
    // Noted before any step, because after setuid the effective user no longer tells whether the
    // process began as root.
    bool const wasRoot = geteuid() == 0;
    bool ok = true;
    // The supplementary groups are replaced only when root gives up its rights; otherwise root's
    // own groups would stay with the process. The groups come before setuid, since an ordinary
    // user may no longer change them.
    if (wasRoot && user->pw_uid != 0) ok = initgroups(name, user->pw_gid) == 0;
    ok = ok && setgid(user->pw_gid) == 0;
    ok = ok && setuid(user->pw_uid) == 0;
    // A process that was root, or still is, must not go on half switched, so it ends here. Without
    // root rights a failed step changes nothing of importance: a message is printed and the result
    // is still true, because the user exists.
    if (!ok && (wasRoot || geteuid() == 0) && user->pw_uid != 0) {
        std::printf("ERROR: unable to switch to user \"%s\"; not going on as root.\n", name);
        std::fflush(stdout);
        std::exit(1);
    }
    if (!ok) std::printf("Unable to switch to user \"%s\"; going on as the current user.\n", name);
    return true;
}

}  // namespace orvik

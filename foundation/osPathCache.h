// Canonical paths remembered: a request names the same few pages again and again, and resolving one
// walks every component of its path. An entry is used while the file it resolved to is still the
// same one (device, inode, size and modification time, from one stat) and for at most a second;
// after that, or when the file changed, the path is resolved again in full. What an entry answers was
// the canonical path of that very file a moment ago, so a check made on it (such as staying inside a
// root) holds for what is then opened.
//
// Threads: any thread; one lock guards the table; stats and resolutions run outside it. A thread
// answers the entries it read last again without the lock while nothing has written the table since.
#pragma once

#include <sys/types.h>

#include <string>

namespace orvik {

// What one stat of a file showed: which file it is, its size and its modification time.
struct osFileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long seconds = 0;
    long nanos = 0;

    bool operator==(osFileStamp const&) const = default;
};

// The canonical form of `path` as `resolve` makes it (empty: it does not resolve), from the table or
// from `resolve`. Only answers that name an existing file or folder are kept.
using osPathResolver = std::string (*)(std::string const& path);
std::string osCachedCanonicalPath(std::string const& path, osPathResolver resolve);
// The same; when the answer names an existing file, `seen` gets what the stat that confirmed it
// (made by this call) showed, and `stamped` is set. Otherwise `stamped` is cleared.
std::string osCachedCanonicalPath(std::string const& path, osPathResolver resolve, osFileStamp& seen,
                                  bool& stamped);
// The same into `out`, which keeps its room: a caller that reuses its text allocates nothing when
// the entry serves. `out` must not be `path`.
void osCachedCanonicalPath(std::string const& path, osPathResolver resolve, std::string& out,
                           osFileStamp& seen, bool& stamped);

// The same for a folder whose answer is only compared as text, such as a root that other paths must
// resolve inside: an entry serves for its whole life without a stat. Another folder put at the canonical
// path leaves that text as true as before, and a link put there makes it stricter than the new
// resolution; a path checked against it is resolved (and stamped) on its own. `out` must not be `path`.
void osCachedCanonicalFolder(std::string const& path, osPathResolver resolve, std::string& out);

// realpath(3) as a resolver: empty when the path does not name an existing file or folder.
std::string osRealPath(std::string const& path);

// Forgets every entry.
void osFlushCanonicalPaths();

}  // namespace orvik

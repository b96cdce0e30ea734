// Disk space of the embedded engine's data folder. On a full file system the engine holds a write
// inside itself and tries again every minute, so that no table is left half written; stopping such a
// write (KILL QUERY) while there is still no room makes the engine's table log read-only until the
// process restarts. So:
// - a write that would begin while the file system is (nearly) full is refused at once, and the
//   outage is logged once, its end once;
// - a write the engine holds waiting for space (its state in the engine's process list) is let go on
//   once there is room for it: when space comes back, or after the disk wait, with the room of a
//   reserve file kept in the data folder for this; the engine then tries again at once and finishes.
// A kill for any other reason (a time limit) waits while a write could meet no room.
//
// Threads: HasRoom and RoomToRelease from any thread; Watch on the statement guard's thread only.
#pragma once

#include <functional>

struct st_mysql;

namespace orvik {

// Watches `dataFolder` (the engine's) and keeps a reserve there: a write waits at most `waitSeconds`
// for space before the reserve is given up for it (0: writes wait for space as long as the engine
// does). Called once at start-up, before requests are served.
void WatchDatabaseDisk(char const* dataFolder, long waitSeconds);

// Whether a write may begin: false while the data folder's file system is full (the outage is
// logged when it is first seen, and its end). True when nothing is watched.
bool DatabaseDiskHasRoom();

// Whether a statement of the engine may be stopped without meeting a full disk: room for the
// largest write a statement makes.
bool DatabaseDiskRoomToRelease();

// The text of a write refused for want of space.
char const* DatabaseDiskFullMessage();

// One look, with a connection of the engine (the statement guard's, asked for only when the file
// system is low): writes the engine holds waiting for space are let go on through `release`, which
// kills that connection's statement. Answers the milliseconds until the next look.
long WatchDatabaseDiskOnce(std::function<st_mysql*()> const& connection,
                           std::function<void(unsigned long id)> const& release);

}  // namespace orvik

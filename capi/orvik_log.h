// The one log of the server. Levels 0 critical, 1 warning and 2 detail each go to the destinations the
// settings record holds for them (bits 1 console, 2 error file, 4 the internal database's _errors
// table); level 3 goes to the console only; any other level goes nowhere.
//
// Threads: any thread. Error-file lines are appended under one lock; console lines are one write each;
// table rows are statements of the storage manager. A log write that fails never logs again: while a
// thread writes a table row, what the storage layer reports about it reaches the console and the file
// only.
#pragma once

#include <string>

#include "capi/orvik.h"

namespace orvik {

// orvik_log (capi/orvik.h) formats printf-style (at most 2047 characters) and writes to the level's
// destinations; orvik_logSetDestination sets and stores the destination bits of level 0, 1 or 2 (other
// levels change nothing). Both always answer 0.

// Whether a message of the level goes anywhere: callers skip preparing what nobody would read.
bool orvik_logWanted(int level);

// Per site start-up: the log destinations back to their defaults and then from the stored
// preferences, the packaged-applications and classic-mode switches, the error-reporting level 1 and
// no recursion limit.
void orvik_CAPIStaticInitPerSite();

// Routes the Foundation's log messages (osLogMessage) into orvik_log.
void orvik_InstallLogWriter();

// How the log learns the error file's name from the application object above it: the application
// object installs a query (server/Orvik.cpp) answering its named parameter. Without a query, or when it
// answers an empty name, the file is "OrvikErrors.txt". Any thread.
using ErrorFileQuery = std::string (*)();
void orvik_SetErrorFileQuery(ErrorFileQuery query);

// Destination bits.
inline constexpr int kLogConsole = 1;
inline constexpr int kLogFile = 2;
inline constexpr int kLogTable = 4;

}  // namespace orvik

// The one log of the server. Levels 0 critical, 1 warning and 2 detail each go to the destinations the
// settings record holds for them (bits 1 console, 2 error file, 4 the internal database's _errors
// table); level 3 goes to the console only; any other level goes nowhere.
//
// Console and error-file lines are written at once until the server program turns buffering on; then
// they wait in a buffer per destination (64 KiB), written when it fills, at the end of each request
// (orvik_logFlush), 100 ms after the first line of a batch (a flusher thread), when the files are
// opened again, at exit and, with async-signal-safe calls only, before a crash report. The error file
// is opened, appended to and closed for each write, so a rotated file is left at the next one; the
// console is the process's standard output, or the console file the server opened as such.
//
// Threads: any thread. Each destination's lines are appended under its own lock, whole; table rows are
// statements of the storage manager. A log write that fails never logs again: while a thread writes a
// table row, what the storage layer reports about it reaches the console and the file only.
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

// Routes the Foundation's log messages (osLogMessage) into orvik_log, and its reopening of the log
// files (SIGUSR1) into orvik_logReopen.
void orvik_InstallLogWriter();

// Turns buffering on for the rest of the process (the server program, once it serves) and installs the
// Foundation's flush before a crash report or exit.
void orvik_logStartBuffering();
// Writes the lines that wait. Any thread.
void orvik_logFlush();
// Opens `path` (appending, made 0600) as the process's standard output and error, so that the server
// can open it again after it was rotated. False, nothing changed, when it cannot be opened.
bool orvik_logSetConsoleFile(std::string const& path);
// Writes what waits, then opens the console file again (when the server opened one) and says so on
// the console; the error file is opened anew by every write anyway.
void orvik_logReopen();

// The statement lines of the built-in SQL data source, at the detail level, are written unless this
// switch (the setting "logstatements") is off.
void orvik_logSetStatements(bool on);
// Whether a statement line would go anywhere.
bool orvik_logStatementsWanted();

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

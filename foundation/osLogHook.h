// The platform layer's way into the server log. The log itself lives above the Foundation (its
// destinations depend on the site settings); the module interface installs its writer here at
// start-up. Until then, and with a null writer, messages are dropped.
#pragma once

namespace orvik {

// Receives the level (0 critical, 1 warning, 2 detail, 3 console only) and the formatted text.
using osLogWriter = void (*)(int level, char const* text);

// May be called at any time; the writer must be callable from any thread.
void osSetLogWriter(osLogWriter writer);

// Formats printf-style (at most 2048 characters) and hands the text to the installed writer.
void osLogMessage(int level, char const* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the lines the log still holds: before a crash report (`crashing`: only async-signal-safe
// calls, from a signal handler) and before the process ends. The log installs it when it starts
// holding lines; without one nothing happens.
using osLogFlusher = void (*)(bool crashing);
void osSetLogFlusher(osLogFlusher flusher);
void osFlushLog(bool crashing);

// Opens the log's files again after they were moved away (SIGUSR1 on the signal thread). The log
// installs it with its writer; without one nothing happens.
using osLogReopener = void (*)();
void osSetLogReopener(osLogReopener reopener);
void osReopenLog();

}  // namespace orvik

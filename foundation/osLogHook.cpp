#include "foundation/osLogHook.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orvik {

namespace {
std::atomic<osLogWriter> gLogWriter{nullptr};
std::atomic<osLogFlusher> gLogFlusher{nullptr};
std::atomic<osLogReopener> gLogReopener{nullptr};
}  // namespace

void osSetLogFlusher(osLogFlusher flusher) {
    gLogFlusher.store(flusher);
}

void osFlushLog(bool crashing) {
    // A lock-free load: this runs inside a signal handler too.
    if (osLogFlusher flusher = gLogFlusher.load()) flusher(crashing);
}

void osSetLogReopener(osLogReopener reopener) {
    gLogReopener.store(reopener);
}

void osReopenLog() {
    if (osLogReopener reopener = gLogReopener.load()) reopener();
}

void osSetLogWriter(osLogWriter writer) {
    gLogWriter.store(writer);
}

void osLogMessage(int level, char const* format, ...) {
    osLogWriter writer = gLogWriter.load();
    if (!writer || !format) return;
    char text[2049];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    writer(level, text);
}

}  // namespace orvik

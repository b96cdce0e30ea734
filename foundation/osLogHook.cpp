#include "foundation/osLogHook.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orvik {

namespace {
std::atomic<osLogWriter> gLogWriter{nullptr};
}  // namespace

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

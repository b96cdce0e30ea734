#include "foundation/osTLSFiles.h"

#include <mutex>

namespace orvik {

namespace {

std::mutex gTLSFilesLock;
osTLSFiles& Files() {
    static osTLSFiles* files = new osTLSFiles;  // guarded by gTLSFilesLock; read until the process ends
    return *files;
}

}  // namespace

void osSetTLSFiles(osTLSFiles const& files) {
    std::lock_guard<std::mutex> hold(gTLSFilesLock);
    Files() = files;
}

osTLSFiles osGetTLSFiles() {
    std::lock_guard<std::mutex> hold(gTLSFilesLock);
    return Files();
}

}  // namespace orvik

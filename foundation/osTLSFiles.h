// The files TLS uses, from the service's configuration ("tlscertfile", "tlskeyfile", "tlscafile"):
// the certificate and private key a server side presents, and a file of certificates trusted beside
// the system's. Set once at start-up (and by tests); empty names mean none is configured.
//
// Threads: any; one mutex guards the names.
#pragma once

#include <string>

namespace orvik {

struct osTLSFiles {
    std::string certFile;
    std::string keyFile;
    std::string caFile;
};

void osSetTLSFiles(osTLSFiles const& files);
osTLSFiles osGetTLSFiles();

}  // namespace orvik

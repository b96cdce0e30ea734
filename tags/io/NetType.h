// The type "net": TCP, UDP and TLS sockets for page scripts, as client and server. Each value owns
// one socket record (kept by id in the native-record registry, freed with the value); a copy of a
// value starts without a socket. IPv4 only. Every wait on a descriptor uses poll(), so descriptors
// above 1023 work like any other.
//
// TLS clients verify the peer's chain (the system's trusted certificates and the configured CA
// file) and the host name given to connect; a TLS server side presents only the configured
// certificate and key (osTLSFiles), and there is no built-in one.
#pragma once

namespace orvik {

// Registers the ten NET_ constants and the tag "net" (a type initializer) of the module "IO".
void net_registerOrvikModule();
// The initializer: a new "net" value with its members as the tag's result.
int net_init(void* token, int action);

}  // namespace orvik

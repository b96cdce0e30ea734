// The one set-up of the XML parser for every reader of the process (values, sessions, packaged
// applications, the XML tags): external entities and DTDs are never fetched, whatever a text names.
#pragma once

namespace orvik {

// Initialises the parser and installs an external-entity loader that refuses every entity, once per
// process; later calls do nothing. Every reader calls it before parsing; start-up calls it before
// any other thread runs.
void SecureXMLParser();

// Options for readers of outside text: no network, no DTD loading, no messages on the console. Entity
// substitution may be added; internal entities stay within the parser's default limits.
int SafeXMLOptions();

}  // namespace orvik

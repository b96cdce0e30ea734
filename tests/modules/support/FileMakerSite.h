// The site of the FileMaker connector tests: the page site of the compiler tests with the stand-in
// FileMaker server (tools/filemaker/fmstub.py) started on 127.0.0.1 from tests/modules/filemaker/
// fixture.json, and both connector modules loaded through the real loader:
// - "FMServerAdvancedDataSource" (fmxml_connector) and "FMRemoteDataSource" (fmremote_connector), each
//   with one host record naming the stand-in (user "admin", password "host-pw");
// - the stand-in's databases Shop, Vault (protected; account clerk / clerk-pw) and Mac (raw answers in
//   Mac Roman) under both, enabled. The XML ones keep their names; the web-companion ones are reached by
//   the aliases "rShop", "rVault" and "rMac" (the database record of rMac has the extra text "1", which
//   maps Mac Roman answers). Vault's records carry the database credentials clerk / clerk-pw.
// Pages run as the administrator.
#pragma once

#include <string>
#include <vector>

#include "compiler/support/PageSite.h"

namespace orvik::test {

// Made once per process; the calling thread registers the data sources. The first call of each test
// puts back the records and the stand-in's fixture that earlier tests changed.
SessionInfo* FileMakerSite();

// The stand-in's control paths.
class FileMakerStub {
public:
    static int Port();
    // Reloads the fixture and empties the log.
    static void Reset();
    // The next `count` requests answer in the fault mode.
    static void Fault(std::string const& mode, int count = 1);
    // The raw bytes of every request logged since the last reset.
    static std::vector<std::string> Requests();
};

// Runs the page text as the administrator and answers its transcript: the output, "=== result CODE"
// with the message when the request ends with a code, one "=== log LEVEL TEXT" per critical or warning
// log line, then one "=== request TEXT" per request the stand-in received (control characters shown as
// escapes).
std::string RunFileMakerPage(std::string const& text);

// Control characters as \r, \n, \t, \xNN.
std::string Visible(std::string const& text);

// Sets columns of a database record (by its name or alias) or of every host record of the connectors,
// then reloads both data sources.
void UpdateDatabaseRecord(std::string const& database, std::string const& assignments);
void UpdateHostRecords(std::string const& assignments);

}  // namespace orvik::test

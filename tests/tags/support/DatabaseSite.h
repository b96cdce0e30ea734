// The site of the database-tag tests: site 1 with the built-in tags (the page site of the compiler
// tests), the data sources registered as at start-up (the built-in SQL data source on the test
// process's embedded engine, and the scripted test module loaded through the real loader under a plain
// name, "ScriptedDS", and a MySQL one, "ScriptedMySQLDS"), and a fixture in the internal and the site
// database:
// - the scripted databases "shop" (ScriptedDS, schemas public and archive) and "mshop"
//   (ScriptedMySQLDS), each with a table items: records 7, 8 and 9 with ids, several values of a
//   listed field (value list red, green, blue), three repetitions, a portal "Orders" of related
//   records, a blob field and a blob field of one repetition; open to the staff;
// - tables of the site database "site": people (integer key, text NOT NULL, text, date, decimal,
//   blob, text, an ENUM offered as the value list of its column), things (integer key and a text)
//   and secrets (one text), each enabled;
// - the group "staff", allowed every action on "site" and on people and things and denied every
//   action on secrets, allowed SQL statements on the database, and its user "staff" (password
//   "staff-pw");
// - an alias "addressbook" of the database "Contacts" and a table row "Addresses" of it with the
//   alias "book".
// The anonymous user has no rights on any database.
// Each test that makes a request of the site gets the fixture as it was made: the first request of a
// test puts back what earlier tests changed, so tests and pages pass alone, in any order and in one
// process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "compiler/support/PageSite.h"

namespace orvik::test {

// Made once per process; the calling thread registers the data sources.
SessionInfo* DatabaseSite();

// Who runs a request of the site.
enum class SiteUser { kStaff, kAnonymous, kAdministrator };

// One request of the site: a root context below it run as `user`.
class DatabaseRequest {
public:
    explicit DatabaseRequest(SiteUser user = SiteUser::kStaff);

    PageRequest& Request() { return fRequest; }
    SessionInfo* Session() const { return fRequest.Session(); }
    // The page text's output, then "=== result CODE" and the message when the request ends with a
    // code, then one "=== log LEVEL TEXT" line per critical or warning log line written meanwhile.
    std::string Run(std::string const& text);

private:
    PageRequest fRequest;
};

// The transcript format of DatabaseRequest::Run for an evaluation's result and log lines.
std::string Transcript(EvalResult const& result, std::vector<std::pair<int, std::string>> const& log);

}  // namespace orvik::test

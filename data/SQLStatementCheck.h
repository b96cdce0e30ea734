// What a statement of an SQL action may do when the user is no administrator, decided from its
// text alone before anything runs, and the statement's text with its literals hidden for the log.
//
// The engine keeps no privileges of its own, so the check is what keeps such a statement inside the
// action's own database. It reads the text as the engine would: strings (with and without backslash
// escapes: both readings must pass, whatever the server's mode), quoted names, comments ("/*!" and
// "/*M!", which the engine runs, are refused) and names chained with ".". A statement passes when
// - it begins with SELECT, WITH, VALUES, INSERT, REPLACE, UPDATE, DELETE, CREATE/ALTER/DROP/RENAME/
//   TRUNCATE TABLE, CREATE/DROP INDEX or VIEW, SHOW TABLES/COLUMNS/INDEX/CREATE TABLE, DESCRIBE,
//   EXPLAIN, a transaction word, or SET of a session variable other than the mode, the character
//   sets, passwords and roles;
// - every name it qualifies with a database (a.b.c, or a.b where a names an existing database) and
//   every database after SHOW's FROM or IN is the action's own;
// - it holds no INTO OUTFILE or DUMPFILE, LOAD_FILE, DATA or INDEX DIRECTORY, GLOBAL or SONAME, no
//   NUL byte and no byte above 0x7F outside strings, quoted names and comments.
//
// Pure functions of their input; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvik {

// True when the statement (`length` bytes, possibly several separated by ";") may run for a user who
// is no administrator. `ownDatabase` is the action's database; `databases` lists the databases that
// exist (letter case is ignored in every comparison).
bool SQLStatementAllowed(char const* text, std::size_t length, std::string const& ownDatabase,
                         std::vector<std::string> const& databases);

// The text with every string and number replaced by "?" (an unterminated string hides the rest).
std::string MaskSQLLiterals(char const* text, std::size_t length);

}  // namespace orvik

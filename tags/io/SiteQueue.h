// The queue tables of a site, written and read for processes outside the server: one row per call
// of the mail and schedule tags, every column a text from the keyword parameter of its name.
//
// The site database is "orvik_site_" and the site context's "__site_id__" read as an unsigned
// integer. Identifiers are quoted with backticks, values escaped and quoted by the storage manager.
// Rows carry passwords and mail bodies, so a failing statement is logged and reported with its error
// number and table only. Queueing is a right of the user's groups (or an administrator's); a refusal
// or a row that cannot be stored fails the tag.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "value/var_ref_t_.h"

namespace orvik {

class OPExecState;
class SessionInfo;
class Tag;
struct OXGroup;

namespace site_queue {

// "orvik_site_<id>", or empty when the site id is no positive integer.
std::string SiteDatabase();
// Throws the refusal of the rights check (-9961) unless the session's user is an administrator or
// one of its groups has the right.
void CheckRight(SessionInfo* session, bool OXGroup::*right);
// Inserts one row into `table` of the site database: each column takes the text of the keyword
// "-<column>" (found without case, with or without its dash), the empty text when it is absent.
// Throws -3000 when the site has no database or the row is not stored.
void Insert(Tag const* tag, std::deque<var_pair_t_>& params, OPExecState* state, char const* table,
            std::vector<char const*> const& columns);
// The first column of every row of `SELECT column FROM table`, one after the other; `empty` when
// the table has no row, is missing or the site has no database.
std::string FirstColumn(char const* table, char const* column, char const* empty);

}  // namespace site_queue
}  // namespace orvik

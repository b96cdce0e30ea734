// The queue tables of a site, written and read for processes outside the server: one row per call
// of the mail and schedule tags, every column a text from the keyword parameter of its name.
//
// The site database is "orvik_site_" and the site context's "__site_id__" read as an unsigned
// integer; a site id that is no positive integer runs no statement. Identifiers are quoted with
// backticks, values escaped and quoted by the storage manager. Rows carry passwords and mail bodies,
// so a failing statement is logged with its error number and table only.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "value/var_ref_t_.h"

namespace orvik {

class OPExecState;
class Tag;

namespace site_queue {

// "orvik_site_<id>", or empty when the site id is no positive integer.
std::string SiteDatabase();
// Inserts one row into `table` of the site database: each column takes the text of the keyword
// "-<column>" (found without case, with or without its dash), the empty text when it is absent.
void Insert(Tag const* tag, std::deque<var_pair_t_>& params, OPExecState* state, char const* table,
            std::vector<char const*> const& columns);
// The first column of every row of `SELECT column FROM table`, one after the other; `empty` when
// the table has no row, is missing or the site has no database.
std::string FirstColumn(char const* table, char const* column, char const* empty);

}  // namespace site_queue
}  // namespace orvik

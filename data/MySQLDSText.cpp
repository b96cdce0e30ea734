/*
 * Builds MySQL statement text piece by piece, each function appending to the one string held by a
 * SQLText. Names go through AddColumnName or AppendName and values through addSearchValue or
 * AppendEscaped, so quoting is settled in a few places while the other functions supply keywords
 * and commas. A search first gathers its conditions in a list and then writes them, because empty
 * groups and connectors can only be settled once the neighbours are known. INSERT and UPDATE first
 * merge fields of the same name. Pieces are appended in call order, so the caller must call in the
 * order the statement's clauses need.
 */
#include "data/MySQLDSText.h"

// The server header set: EMBEDDED_LIBRARY comes from the build (the imported library target).
#include <mysql.h>
#include <strings.h>

#include <climits>
#include <cstdio>

#include "records/WebInputParams.h"
#include "runtime/ActionKeywords.h"

namespace orvik {

namespace {

constexpr std::uint32_t kCodeAnd = kLogicalAnd;
constexpr std::uint32_t kCodeOr = kLogicalOr;
// Marks a negated group on the stack in addSearchCriteria; it does not itself name a connector.
constexpr std::uint32_t kCodeNot = ActionCode("NOT ");

bool Same(std::string const& a, char const* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool IsGroupBegin(std::string const& name) {
    return Same(name, "opbegin") || Same(name, "operatorbegin");
}

bool IsGroupEnd(std::string const& name) {
    return Same(name, "opend") || Same(name, "operatorend");
}

bool IsInList(std::uint32_t op) {
    return op == kOpInList || op == kOpNotInList;
}

// One entry of a WHERE clause: a field, or a group marker with its value.
struct Criterion {
    // Points into the action's search fields, so the action must outlive the list. Null only for
    // the group that encloses the whole clause.
    SQLField const* field = nullptr;
    enum Kind { kField, kBegin, kEnd } kind = kField;
    // Read for kBegin entries only.
    std::string groupValue;
};

}  // namespace

// The pointer refers to an element of `search` and is valid only until that vector changes.
SQLField const* SQLAction::FindSearch(char const* name) const {
    for (SQLField const& field : search)
        if (Same(field.name, name)) return &field;
    return nullptr;
}

bool SpeaksUTF8(st_mysql* connection) {
    char const* name = connection ? mysql_character_set_name(connection) : nullptr;
    return name && strcasecmp(name, "utf8mb4") == 0;
}

// Each ISO-8859-1 byte is its own code point, so bytes from 0x80 up become exactly two: 0xE9 gives
// 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string Latin1ToUTF8(char const* bytes, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        auto const c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The character set is read once, here; a change on the connection afterwards does not alter how
// this writer encodes names.
SQLText::SQLText(st_mysql* connection) : fConnection(connection), fUTF8Names(SpeaksUTF8(connection)) {}

void SQLText::AppendEscaped(char const* bytes, std::size_t length) {
    std::size_t const at = sql.size();
    // Worst case for the client library: every byte escaped to two, plus its closing NUL. With
    // backslash escaping, the three bytes a'b get 7 bytes of room, 4 are used, and the resize
    // below cuts off the rest.
    sql.resize(at + 2 * length + 1);
    unsigned long const n = fConnection
                                ? mysql_real_escape_string(fConnection, sql.data() + at, bytes, length)
                                : mysql_escape_string(sql.data() + at, bytes, length);
    // The library reports failure as -1 in an unsigned type. Taken as a length it would be
    // enormous, so the text goes back to where it was.
    sql.resize(at + (n == static_cast<unsigned long>(-1) ? 0 : n));
}

bool IsPlainSQLName(std::string const& name) {
    bool digitsOnly = true;
    for (unsigned char c : name) {
        bool const digit = c >= '0' && c <= '9';
        if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_' && c != '$')
            return false;
        digitsOnly = digitsOnly && digit;
    }
    // MySQL does not accept an unquoted name made only of digits: 2024 needs quotes, t2024 does
    // not.
    return !name.empty() && !digitsOnly;
}

void SQLText::AppendQuoted(char const* name, std::size_t length) {
    std::string const converted = fUTF8Names ? Latin1ToUTF8(name, length) : std::string();
    if (fUTF8Names) {
        // `converted` lives to the end of the function, so the pointer stays valid through the
        // loop. Conversion yields only bytes from 0x80 up for non-ASCII characters, so it never
        // adds a backquote.
        name = converted.data();
        length = converted.size();
    }
    sql += '`';
    for (std::size_t i = 0; i < length; ++i) {
        if (name[i] == '`') sql += '`';
        sql += name[i];
    }
    sql += '`';
}

void SQLText::AppendName(std::string const& name) {
    // A plain name is ASCII, the same in every character set.
    if (IsPlainSQLName(name))
        sql += name;
    else
        AppendQuoted(name.data(), name.size());
}

// The parts are quoted separately, so a dot inside a name stays within its quotes and only the one
// written here separates.
void SQLText::AppendTable(std::string const& database, std::string const& table) {
    AppendName(database);
    sql += '.';
    AppendName(table);
}

void AddColumnName(std::string const& name, SQLText& sql) {
    char const* text = name.data();
    std::size_t length = name.size();
    // The length test keeps a lone backquote from counting as both ends of a pair. With or without
    // its enclosing backquotes, id is written the same way.
    if (length >= 2 && text[0] == '`' && text[length - 1] == '`') {
        ++text;
        length -= 2;
    }
    sql.AppendQuoted(text, length);
}

void addSearchValue(SQLText& sql, SQLField const& field, std::uint32_t op) {
    if (IsInList(op)) {
        if (!field.hasValue) {
            sql << "(NULL)";
            return;
        }
        sql << "(";
        std::size_t start = 0;
        // Splits at each comma and escapes the pieces separately: a,b gives ('a','b'), and a
        // trailing comma as in a, gives ('a',''). An empty value still yields one piece, so the
        // parentheses are never left empty.
        for (;;) {
            std::size_t const comma = field.value.find(',', start);
            std::size_t const end = comma == std::string::npos ? field.value.size() : comma;
            sql << "'";
            sql.AppendEscaped(field.value.data() + start, end - start);
            sql << "'";
            if (comma == std::string::npos) break;
            sql << ",";
            start = comma + 1;
        }
        sql << ")";
        return;
    }
    if (!field.hasValue) {
        sql << "NULL";
        return;
    }
    // Settled before the pattern operators are looked at: a "contains" with an empty value would
    // otherwise become '%%', which matches every value that is not NULL.
    if (field.value.empty()) {
        sql << "''";
        return;
    }
    // For the value x, "contains" gives '%x%', "ends with" '%x' and "begins with" 'x%'. The LIKE
    // that reads these marks comes from addOperator, so a new pattern operator must be added in
    // both functions.
    bool const leading =
        op == kOpContains || op == kOpNotContains || op == kOpEndsWith || op == kOpNotEndsWith;
    bool const trailing =
        op == kOpContains || op == kOpNotContains || op == kOpBeginsWith || op == kOpNotBeginsWith;
    bool const fullText = op == kOpFullText;
    sql << (fullText ? "('" : leading ? "'%" : "'");
    sql.AppendEscaped(field.value.data(), field.value.size());
    sql << (fullText ? "')" : trailing ? "%'" : "'");
}

void addOperator(SQLText& sql, std::uint32_t op, bool hasValue) {
    // Stays in force for codes the switch does not list.
    char const* text = " = ";
    switch (op) {
        case kOpEquals:
            // In SQL a comparison with NULL by = or <> is never true, so an absent value needs IS
            // or IS NOT before the NULL that addSearchValue writes.
            text = hasValue ? " = " : " IS ";
            break;
        case kOpNotEquals:
            text = hasValue ? " <> " : " IS NOT ";
            break;
        case kOpLess:
            text = " < ";
            break;
        case kOpLessOrEqual:
            text = " <= ";
            break;
        case kOpGreater:
            text = " > ";
            break;
        case kOpGreaterOrEqual:
            text = " >= ";
            break;
        case kOpBeginsWith:
        case kOpContains:
        case kOpEndsWith:
            text = " LIKE ";
            break;
        case kOpNotBeginsWith:
        case kOpNotContains:
        case kOpNotEndsWith:
            text = " NOT LIKE ";
            break;
        case kOpInList:
            text = " IN ";
            break;
        case kOpNotInList:
            text = " NOT IN ";
            break;
        case kOpRegExp:
            text = " REGEXP ";
            break;
        case kOpNotRegExp:
            text = " NOT REGEXP ";
            break;
        case kOpFullText:
            text = " AGAINST ";
            break;
        default:
            break;
    }
    sql << text;
}

void addReturnFields(SQLAction const& action, SQLText& sql) {
    if (action.returns.empty()) {
        sql << "*";
        return;
    }
    bool first = true;
    for (SQLField const& field : action.returns) {
        if (!first) sql << ",";
        first = false;
        AddColumnName(field.name, sql);
    }
}

void addSortOrder(SQLAction const& action, SQLText& sql) {
    bool first = true;
    for (SQLField const& field : action.sort) {
        // Skipped before `first` changes, so a leading unnamed field does not cost the clause its
        // ORDER BY.
        if (field.name.empty()) continue;
        sql << (first ? " ORDER BY " : ",");
        first = false;
        AddColumnName(field.name, sql);
        if (field.code == 1) sql << " DESC ";
    }
    // Random order goes last in the one ORDER BY, so the named fields still decide first.
    if (action.FindSearch("-sortrandom")) sql << (first ? " ORDER BY RAND()" : ",RAND()");
}

void addSearchCriteria(SQLAction const& action, SQLText& sql, std::uint32_t op, bool findAll) {
    // A key with a value decides the search alone: the other fields' conditions are not read, the
    // key's own code is ignored in favour of equality, and no LIMIT is written.
    if (!findAll && action.hasKey && !action.key.name.empty() && action.key.hasValue) {
        sql << " WHERE ";
        AddColumnName(action.key.name, sql);
        sql << " = '";
        sql.AppendEscaped(action.key.value.data(), action.key.value.size());
        sql << "'";
        addSortOrder(action, sql);
        return;
    }

    std::vector<Criterion> list;
    // One group encloses all conditions and carries the action's own connector; anything but OR
    // counts as AND.
    if (!findAll) list.push_back({nullptr, Criterion::kBegin, action.logicalOp == kCodeOr ? "or" : "and"});
    bool limit = false;
    int openGroups = 0;  // groups of the fields' own
    for (SQLField const& field : action.search) {
        if (field.name.empty()) continue;
        if (Same(field.name, "-uselimit")) {
            limit = true;
            continue;
        }
        // A find all still walks the fields, because "-uselimit" above must be seen, but it
        // collects no conditions.
        if (field.name[0] == '-' || findAll) continue;
        if (IsGroupEnd(field.name)) {
            // An end without a group of its own open closes nothing (the clause's opening group
            // is not the fields' to close); an empty group leaves no parentheses.
            if (openGroups == 0) continue;
            --openGroups;
            if (list.back().kind == Criterion::kBegin) {
                list.pop_back();
                continue;
            }
            // The text is a filler; an end is recognised by its kind.
            list.push_back({&field, Criterion::kEnd, "something"});
            continue;
        }
        if (IsGroupBegin(field.name)) {
            // A group begins whatever its value, so its end always has a group to close.
            ++openGroups;
            list.push_back({&field, Criterion::kBegin, field.hasValue ? field.value : std::string()});
            continue;
        }
        // A blank field counts only if its own code is equals or not equals, where empty or NULL
        // is a meaningful comparison. The field's own code is tested even when `op` replaces it
        // later.
        if (!field.value.empty() || field.code == kOpEquals || field.code == kOpNotEquals)
            list.push_back({&field, Criterion::kField, {}});
    }

    // The enclosing group alone is no condition, and a find all leaves the list empty; neither
    // writes a WHERE.
    if (list.size() > 1) {
        sql << " WHERE ";
        std::vector<std::uint32_t> groups;
        // Takes the connector of the innermost group that is not a NOT group, so conditions inside
        // NOT ( ) are joined as in the group around it. The enclosing group is never NOT and stays
        // at the bottom of the stack.
        auto connector = [&]() {
            for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
                if (*it == kCodeNot) continue;
                return *it == kCodeAnd ? " AND " : " OR ";
            }
            return " OR ";
        };
        // With AND as the action's connector, the equality fields a=1, opbegin=or, b=2, c=3, opend
        // give WHERE (`a` = '1' AND (`b` = '2' OR `c` = '3')).
        for (std::size_t i = 0; i < list.size(); ++i) {
            Criterion const& entry = list[i];
            if (entry.kind == Criterion::kBegin) {
                if (Same(entry.groupValue, "not")) {
                    sql << "NOT (";
                    groups.push_back(kCodeNot);
                } else {
                    sql << "(";
                    groups.push_back(Same(entry.groupValue, "and")  ? kCodeAnd
                                     : Same(entry.groupValue, "or") ? kCodeOr
                                                                    : action.logicalOp);
                }
                continue;
            }
            if (entry.kind == Criterion::kEnd) {
                sql << ")";
                // Popped before the connector is chosen, so what follows the parenthesis is joined
                // by the outer group's rule.
                groups.pop_back();
            } else {
                SQLField const& field = *entry.field;
                std::uint32_t const code = op != kOpNone ? op : field.code;
                if (code == kOpFullText) {
                    sql << "MATCH(";
                    AddColumnName(field.name, sql);
                    sql << ")";
                } else {
                    AddColumnName(field.name, sql);
                }
                addOperator(sql, code, field.hasValue);
                addSearchValue(sql, field, code);
            }
            // No connector goes before a closing parenthesis or after the last entry; an opening
            // one skips this line by its `continue`.
            if (i + 1 < list.size() && list[i + 1].kind != Criterion::kEnd) sql << connector();
        }
        // Closes the enclosing group and any group the fields opened but did not end.
        for (std::size_t n = groups.size(); n > 0; --n) sql << ")";
    }

    addSortOrder(action, sql);
    if (limit) {
        char text[64];
        int const skip = action.skip > 0 ? action.skip : 0;
        // MySQL's LIMIT has no word for "all", so a negative maximum becomes the largest int. A
        // skip of 20 and a maximum of 50 give LIMIT 20,50.
        int const max = action.max < 0 ? INT_MAX : action.max;
        std::snprintf(text, sizeof text, " LIMIT %d,%d", skip, max);
        sql << text;
    }
}

void AddOrCat(std::string const& name, SQLField const& field, ConsolidatedInput& entries) {
    for (SQLField& entry : entries) {
        if (!Same(entry.name, name.c_str())) continue;
        if (!field.hasValue) return;
        // Tests presence, not content: a present but empty value still gets the comma, so an empty
        // value followed by a gives ",a". The entry keeps the spelling of the name seen first.
        if (entry.hasValue) {
            entry.value += ',';
            entry.value += field.value;
        } else {
            entry.hasValue = true;
            entry.value = field.value;
        }
        return;
    }
    SQLField entry;
    entry.name = name;
    entry.hasValue = field.hasValue;
    entry.value = field.value;
    entries.push_back(std::move(entry));
}

// MySQL refuses an INSERT that lists a column twice, so repeated fields become one: red and blue
// for the same name are stored as 'red,blue'.
ConsolidatedInput ConsolidateInput(SQLAction const& action) {
    ConsolidatedInput entries;
    for (SQLField const& field : action.search)
        if (!field.name.empty()) AddOrCat(field.name, field, entries);
    return entries;
}

void addInsertCriteria(SQLAction const& action, SQLText& sql) {
    ConsolidatedInput const entries = ConsolidateInput(action);
    if (entries.empty()) return;
    sql << " (";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) sql << ",";
        AddColumnName(entries[i].name, sql);
    }
    sql << ") VALUES (";
    // Walks the same list in the same order as the names above; that alone pairs each value with
    // its column.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) sql << ",";
        // kOpNone gives the plain quoted value, or NULL: no pattern marks and no splitting at the
        // commas that merging put in.
        addSearchValue(sql, entries[i], kOpNone);
    }
    sql << ")";
}

void addUpdateCriteria(SQLAction const& action, SQLText& sql) {
    ConsolidatedInput const entries = ConsolidateInput(action);
    if (entries.empty()) return;
    sql << " SET ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) sql << ",";
        AddColumnName(entries[i].name, sql);
        sql << " = ";
        addSearchValue(sql, entries[i], kOpNone);
    }
}

// The caller must heed a false result and not run the statement: without a WHERE, an UPDATE or
// DELETE reaches every row of the table.
bool addPrimaryKeySearch(SQLAction const& action, SQLText& sql) {
    if (!action.hasKey || action.key.name.empty()) return false;
    sql << " WHERE ";
    AddColumnName(action.key.name, sql);
    sql << " = ";
    if (!action.key.hasValue) return false;
    addSearchValue(sql, action.key, kOpNone);
    return true;
}

}  // namespace orvik

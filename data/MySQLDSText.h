// The SQL text of the built-in data source: the variable parts of its statements (column lists,
// names, values, comparisons, WHERE with its groups, ORDER BY, LIMIT, the key condition and the
// lists of INSERT and UPDATE), written from an action read once through the module interface.
//
// Pure functions of the action and the text so far: nothing here runs a statement. Values are
// escaped for the connection given to the writer (its character set and quoting mode); without one
// the plain escaping of the client library is used. Names arrive in ISO-8859-1 and are written in
// UTF-8 when the connection speaks utf8mb4. Field names are always backquoted; database and
// table names only when they hold anything but ASCII letters, digits, "_" and "$" (or only digits).
// A backquote inside a quoted name is doubled, so no name can leave its quotes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct st_mysql;

namespace orvik {

// One field of an action as the module interface hands it over: the name in ISO-8859-1, the value
// (absent, empty or bytes in the data source's character set) and the field's code: the
// search-operator code of a search or key field, the sort order of a sort field (1 descending).
struct SQLField {
    std::string name;
    bool hasValue = false;
    std::string value;
    std::uint32_t code = 0;
};

// What the statements are built from.
struct SQLAction {
    std::vector<SQLField> search;
    std::vector<SQLField> sort;
    std::vector<SQLField> returns;  // names only
    bool hasKey = false;            // a first key field exists
    SQLField key;
    std::uint32_t logicalOp = 0;  // 'AND ' or 'OR  '
    int skip = 0;
    int max = 50;  // -1: all

    // The first search field of the name (ASCII case ignored), or null.
    SQLField const* FindSearch(char const* name) const;
};

// The statement being written and how its values are escaped.
class SQLText {
public:
    // `connection` may be null; it is only used for escaping and for the character set of names.
    explicit SQLText(st_mysql* connection = nullptr);

    std::string sql;

    SQLText& operator<<(char const* text) {
        sql += text;
        return *this;
    }
    SQLText& operator<<(std::string const& text) {
        sql += text;
        return *this;
    }
    // Appends `length` bytes escaped for the inside of a quoted string.
    void AppendEscaped(char const* bytes, std::size_t length);
    // Appends a database or table name: as it is when ordinary, else backquoted.
    void AppendName(std::string const& name);
    // "database.table", each part by AppendName.
    void AppendTable(std::string const& database, std::string const& table);
    // Appends an ISO-8859-1 name between backquotes, inner backquotes doubled.
    void AppendQuoted(char const* name, std::size_t length);

private:
    st_mysql* fConnection;
    bool fUTF8Names = false;
};

// True when the connection speaks utf8mb4, so names and values go to it in UTF-8.
bool SpeaksUTF8(st_mysql* connection);
// ISO-8859-1 bytes in UTF-8.
std::string Latin1ToUTF8(char const* bytes, std::size_t length);
inline std::string Latin1ToUTF8(std::string const& text) {
    return Latin1ToUTF8(text.data(), text.size());
}

// True when the name needs no quotes: non-empty, only ASCII letters, digits, "_" and "$", and not
// only digits.
bool IsPlainSQLName(std::string const& name);

// A quoted column name: one pair of enclosing backquotes is taken off, inner backquotes doubled.
void AddColumnName(std::string const& name, SQLText& sql);
// An escaped, quoted value, with "%" added for the pattern operators; NULL without a value. The
// in-list operators write a parenthesised list of the value's pieces between commas.
void addSearchValue(SQLText& sql, SQLField const& field, std::uint32_t op);
// The comparison of a search-operator code.
void addOperator(SQLText& sql, std::uint32_t op, bool hasValue);
// The column list of a SELECT: "*" without return fields.
void addReturnFields(SQLAction const& action, SQLText& sql);
// WHERE (key comparison, or the criteria with their groups), ORDER BY and LIMIT of a search.
// `op` other than 'null' replaces every field's own code; a find all writes no WHERE.
void addSearchCriteria(SQLAction const& action, SQLText& sql, std::uint32_t op, bool findAll);
void addSortOrder(SQLAction const& action, SQLText& sql);
void addInsertCriteria(SQLAction const& action, SQLText& sql);
void addUpdateCriteria(SQLAction const& action, SQLText& sql);
// " WHERE `key` = 'value'"; false (and nothing more than the text so far) when the key has no name or
// no value.
bool addPrimaryKeySearch(SQLAction const& action, SQLText& sql);

// The search fields merged by name (ASCII case ignored), in first-seen order: a value joins the
// entry's value after ",", a field without a value changes nothing.
using ConsolidatedInput = std::vector<SQLField>;  // codes unused
void AddOrCat(std::string const& name, SQLField const& field, ConsolidatedInput& entries);
ConsolidatedInput ConsolidateInput(SQLAction const& action);

}  // namespace orvik

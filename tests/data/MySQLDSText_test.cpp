// Statement texts of the built-in data source, written from actions built by hand.
#include "data/MySQLDSText.h"

#include <gtest/gtest.h>

#include "runtime/ActionKeywords.h"

namespace orvik {
namespace {

// A field that has a value, even when that value is "". Tests that need no value at all use Bare,
// and the two give different SQL.
SQLField F(char const* name, char const* value, std::uint32_t code = kOpBeginsWith) {
    return {name, true, value, code};
}

// A field without a value, which can become NULL or IS NULL where an empty string would become ''.
SQLField Bare(char const* name, std::uint32_t code = kOpBeginsWith) {
    return {name, false, {}, code};
}

// One row of the table below: a label for failure messages, the input and the exact text expected.
struct SearchCase {
    char const* what;
    SQLAction action;
    bool findAll;
    char const* expected;
};

// The base of most actions here. The helpers below take an action by value and return it changed,
// so they can be nested around this one.
SQLAction Search(std::vector<SQLField> fields, std::uint32_t logical = kLogicalAnd) {
    SQLAction action;
    action.search = std::move(fields);
    action.logicalOp = logical;
    return action;
}

// Sets the flag together with the key, since a key counts only with hasKey.
SQLAction WithKey(SQLAction action, SQLField key) {
    action.hasKey = true;
    action.key = std::move(key);
    return action;
}

// In a sort field the code gives the direction: 1 comes out as DESC, 0 as plain ascending order.
SQLAction WithSort(SQLAction action, std::vector<SQLField> sort) {
    action.sort = std::move(sort);
    return action;
}

// These numbers appear in the SQL only when the action also has a -uselimit field. A max of -1
// means all records and is written as 2147483647.
SQLAction WithRange(SQLAction action, int skip, int max) {
    action.skip = skip;
    action.max = max;
    return action;
}

// Compares the whole clause, including its leading space, since the text is appended to a
// statement. A begins-with field with an empty or missing value is dropped, while equals keeps the
// empty string and turns a missing value into IS NULL. When every field is dropped, WHERE goes
// too.
TEST(MySQLDSText, SearchCriteriaTable) {
    // An opbegin or operatorbegin field opens a group and its value names the joining word; opend
    // or operatorend closes it, in any letter case. For the nested case, a is joined by AND to a
    // group of b OR a group of c AND d, and then e follows with AND again. A not group has no
    // joining word of its own, so its fields use the action's: with OR, a and b inside and c
    // outside give NOT (a OR b) OR c.
    SearchCase const cases[] = {
        {"nothing usable", Search({F("a", ""), Bare("")}), false, ""},
        {"or of two defaults", Search({F("a", "x"), F("b", "y")}, kLogicalOr), false,
         " WHERE (`a` LIKE 'x%' OR `b` LIKE 'y%')"},
        {"operators",
         Search({F("a", "1", kOpEquals), F("b", "2", kOpNotEquals), F("c", "3", kOpLess),
                 F("d", "4", kOpLessOrEqual), F("e", "5", kOpGreater), F("f", "6", kOpGreaterOrEqual)}),
         false,
         " WHERE (`a` = '1' AND `b` <> '2' AND `c` < '3' AND `d` <= '4' AND `e` > '5' AND `f` >= '6')"},
        {"patterns",
         Search({F("a", "x", kOpContains), F("b", "x", kOpNotContains), F("c", "x", kOpEndsWith),
                 F("d", "x", kOpNotEndsWith), F("e", "x", kOpNotBeginsWith)}),
         false,
         " WHERE (`a` LIKE '%x%' AND `b` NOT LIKE '%x%' AND `c` LIKE '%x' AND `d` NOT LIKE '%x' AND `e` NOT "
         "LIKE 'x%')"},
        {"regexp and full text",
         Search({F("a", "^x", kOpRegExp), F("b", "y", kOpNotRegExp), F("c", "z", kOpFullText)}), false,
         " WHERE (`a` REGEXP '^x' AND `b` NOT REGEXP 'y' AND MATCH(`c`) AGAINST ('z'))"},
        {"unknown code compares equal", Search({F("a", "x", 0x41424344)}), false, " WHERE (`a` = 'x')"},
        {"in lists",
         Search({F("a", "p,q,r", kOpInList), F("b", "it's", kOpNotInList), F("c", "a,,b", kOpInList)}), false,
         " WHERE (`a` IN ('p','q','r') AND `b` NOT IN ('it\\'s') AND `c` IN ('a','','b'))"},
        {"in list without value", Search({Bare("a", kOpInList), F("b", "1", kOpEquals)}), false,
         " WHERE (`b` = '1')"},
        {"empty versus missing values",
         Search({F("a", "", kOpEquals), F("b", "", kOpNotEquals), Bare("c", kOpEquals),
                 Bare("d", kOpNotEquals), F("e", ""), Bare("f")}),
         false, " WHERE (`a` = '' AND `b` <> '' AND `c` IS NULL AND `d` IS NOT NULL)"},
        {"not group around one field", Search({F("opbegin", "not"), F("a", "x", kOpEquals), F("opend", "")}),
         false, " WHERE (NOT (`a` = 'x'))"},
        {"fields inside not join with the group outside",
         Search({F("OpBegin", "NOT"), F("a", "1", kOpEquals), F("b", "2", kOpEquals), F("operatorEnd", ""),
                 F("c", "3", kOpEquals)},
                kLogicalOr),
         false, " WHERE (NOT (`a` = '1' OR `b` = '2') OR `c` = '3')"},
        {"nested groups",
         Search({F("a", "1", kOpEquals), F("opbegin", "or"), F("b", "2", kOpEquals),
                 F("operatorbegin", "and"), F("c", "3", kOpEquals), F("d", "4", kOpEquals), F("opend", ""),
                 F("opend", ""), F("e", "5", kOpEquals)}),
         false, " WHERE (`a` = '1' AND (`b` = '2' OR (`c` = '3' AND `d` = '4')) AND `e` = '5')"},
        {"empty group leaves no parentheses",
         Search({F("a", "1", kOpEquals), F("opbegin", "or"), F("opend", ""), F("b", "2", kOpEquals)}), false,
         " WHERE (`a` = '1' AND `b` = '2')"},
        {"group of another word takes the logical operator",
         Search({F("opbegin", "maybe"), F("a", "1", kOpEquals), F("b", "2", kOpEquals), F("opend", "")},
                kLogicalOr),
         false, " WHERE ((`a` = '1' OR `b` = '2'))"},
        {"unclosed groups are closed", Search({F("opbegin", "or"), F("a", "1", kOpEquals)}), false,
         " WHERE ((`a` = '1'))"},
        {"end without open group is ignored",
         Search({F("a", "1", kOpEquals), F("opend", ""), F("opend", ""), F("b", "2", kOpEquals)}), false,
         " WHERE (`a` = '1' AND `b` = '2')"},
        {"keywords take no part", Search({F("-distinct", ""), F("-sortrandom", ""), F("a", "1", kOpEquals)}),
         false, " WHERE (`a` = '1') ORDER BY RAND()"},
        {"key replaces the criteria and the limit",
         WithKey(Search({F("a", "1"), F("-uselimit", "")}), F("id", "7", kOpEquals)), false,
         " WHERE `id` = '7'"},
        {"key without value is no key", WithKey(Search({F("a", "1", kOpEquals)}), Bare("id")), false,
         " WHERE (`a` = '1')"},
        {"limit", WithRange(Search({F("-uselimit", ""), F("a", "1", kOpEquals)}), 5, 10), false,
         " WHERE (`a` = '1') LIMIT 5,10"},
        {"limit of all records", WithRange(Search({F("-UseLimit", "")}), 0, -1), false,
         " LIMIT 0,2147483647"},
        {"find all ignores fields and key, keeps sort and limit",
         WithSort(
             WithKey(WithRange(Search({F("a", "1", kOpEquals), F("-uselimit", "")}), 2, 3), F("id", "7")),
             {F("n", "n", 1), F("m", "m", 0)}),
         true, " ORDER BY `n` DESC ,`m` LIMIT 2,3"},
        {"sort with random order", WithSort(Search({F("-sortrandom", "")}), {F("n", "n", 0), Bare("")}),
         false, " ORDER BY `n`,RAND()"},
        {"hostile names and values",
         Search({F("a`) OR 1=1 -- ", "x' OR '1'='1"), F("`b`", "50%_\\"), F("c#", "%", kOpEquals)}), false,
         " WHERE (`a``) OR 1=1 -- ` LIKE 'x\\' OR \\'1\\'=\\'1%' AND `b` LIKE '50%_\\\\%' AND `c#` = '%')"},
    };
    // In the last case a backtick inside a name is doubled, and a quote or backslash in a value
    // gets a backslash before it, so neither can end its quoted part early. A name that already
    // comes in backticks is not wrapped twice.
    for (SearchCase const& c : cases) {
        // New for each case, because the functions append to the text they are given.
        SQLText sql;
        // kOpNone leaves each field its own code.
        addSearchCriteria(c.action, sql, kOpNone, c.findAll);
        EXPECT_EQ(sql.sql, c.expected) << c.what;
    }
}

// With an operator given, the codes of the fields no longer count: less and contains both become
// =, and the % signs of contains disappear with it.
TEST(MySQLDSText, OperatorArgumentReplacesEveryCode) {
    SQLText sql;
    addSearchCriteria(Search({F("a", "1", kOpLess), F("b", "2", kOpContains)}), sql, kOpEquals, false);
    EXPECT_EQ(sql.sql, " WHERE (`a` = '1' AND `b` = '2')");
}

// No return fields means all columns. Otherwise each name is quoted unless it already has a
// backtick at both ends.
TEST(MySQLDSText, ReturnFieldsAndColumnNames) {
    SQLAction action;
    SQLText star;
    addReturnFields(action, star);
    EXPECT_EQ(star.sql, "*");
    // The last name has a backtick only in front, so it counts as part of the name: one opening
    // backtick, the doubled one, x and the closing one.
    action.returns = {F("id", "id"), F("`name`", "`name`"), F("odd`one", "odd`one"), F("`x", "`x")};
    SQLText list;
    addReturnFields(action, list);
    EXPECT_EQ(list.sql, "`id`,`name`,`odd``one`,```x`");
}

// Names of letters, digits, _ and $ stay bare. One with any other character, including a byte
// above ASCII, is quoted, and so are a name of digits alone, which would read as a number, and an
// empty one.
TEST(MySQLDSText, DatabaseAndTableNames) {
    struct {
        char const* database;
        char const* table;
        char const* expected;
    } const cases[] = {
        {"orvik_site_1", "people", "orvik_site_1.people"},
        {"my$db", "T_1", "my$db.T_1"},
        {"two words", "a-b", "`two words`.`a-b`"},
        {"x`y", "t; DROP TABLE t", "`x``y`.`t; DROP TABLE t`"},
        {"123", "", "`123`.``"},
        {"caf\xe9", "t", "`caf\xe9`.t"},
    };
    for (auto const& c : cases) {
        SQLText sql;
        // Each part is judged for itself, so a quoted database can stand before a bare table.
        sql.AppendTable(c.database, c.table);
        EXPECT_EQ(sql.sql, c.expected) << c.database;
    }
}

// Insert and update must merge alike, so the same action goes through both.
TEST(MySQLDSText, InsertAndUpdateMergeFieldsByName) {
    // Names match in any letter case, and the first spelling and position win. For a, the values 1
    // and 2 become '1,2' and the later field without a value adds nothing; B and b become `B` with
    // 'x,y'. For c, a missing value followed by an empty one gives '' and not NULL.
    SQLAction action = Search({F("a", "1"), F("B", "x"), F("A", "2"), Bare("c"), F("b", "y"), Bare("a"),
                               F("c", ""), F("d", "it's")});
    SQLText insert;
    addInsertCriteria(action, insert);
    EXPECT_EQ(insert.sql, " (`a`,`B`,`c`,`d`) VALUES ('1,2','x,y','','it\\'s')");
    SQLText update;
    addUpdateCriteria(action, update);
    EXPECT_EQ(update.sql, " SET `a` = '1,2',`B` = 'x,y',`c` = '',`d` = 'it\\'s'");

    // NULL is written only when no field of that name has a value.
    SQLAction withNull = Search({Bare("n")});
    SQLText nullInsert;
    addInsertCriteria(withNull, nullInsert);
    EXPECT_EQ(nullInsert.sql, " (`n`) VALUES (NULL)");

    // Without fields nothing is appended, not even the keywords.
    SQLText none;
    addInsertCriteria(SQLAction(), none);
    addUpdateCriteria(SQLAction(), none);
    EXPECT_EQ(none.sql, "");
}

// The result tells the caller whether a condition was added. Without a key, a key name or a key
// value it is false, and the text is left as it was in the first two cases.
TEST(MySQLDSText, KeyCondition) {
    SQLText noKey;
    EXPECT_FALSE(addPrimaryKeySearch(SQLAction(), noKey));
    EXPECT_EQ(noKey.sql, "");

    SQLText noName;
    EXPECT_FALSE(addPrimaryKeySearch(WithKey(SQLAction(), F("", "1")), noName));
    EXPECT_EQ(noName.sql, "");

    SQLText noValue;
    EXPECT_FALSE(addPrimaryKeySearch(WithKey(SQLAction(), Bare("id")), noValue));

    // A complete key gives the condition, with the quote inside its value escaped so that the rest
    // stays part of the string.
    SQLText full;
    EXPECT_TRUE(addPrimaryKeySearch(WithKey(SQLAction(), F("id", "4' OR 1=1")), full));
    EXPECT_EQ(full.sql, " WHERE `id` = '4\\' OR 1=1'");
}

}  // namespace
}  // namespace orvik

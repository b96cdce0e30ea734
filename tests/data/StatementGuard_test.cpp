// Which statements count as writes: those are refused while the embedded engine's disk is full, and
// their kills held back while a full disk could meet them.
#include "data/StatementGuard.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvik {
namespace {

TEST(StatementWrites, ReadsAreTheListedWordsAfterCommentsAndParentheses) {
    struct {
        char const* sql;
        bool writes;
    } const cases[] = {
        {"SELECT 1", false},
        {"  select * from t", false},
        {"(SELECT a FROM t) UNION (SELECT b FROM u)", false},
        {"/* a note */ SHOW TABLES", false},
        {"-- a line\nDESCRIBE t", false},
        {"# a line\nexplain SELECT 1", false},
        {"WITH x AS (SELECT 1) SELECT * FROM x", false},
        {"USE site", false},
        {"SET @a = 1", false},
        {"COMMIT", false},
        {"INSERT INTO t VALUES (1)", true},
        {"replace into t values (1)", true},
        {"UPDATE t SET a = 1", true},
        {"/* SELECT */ DELETE FROM t", true},
        {"CREATE TABLE t (a INT)", true},
        {"SELECTED", true},  // a word, not a prefix
        {"CALL p()", true},
        {"", false},
        {"   /* only a comment */", false},
    };
    for (auto const& c : cases) EXPECT_EQ(StatementWrites(c.sql, std::strlen(c.sql)), c.writes) << c.sql;
}

}  // namespace
}  // namespace orvik

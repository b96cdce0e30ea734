/*
 * Turns SQL text into tokens and works on those, both to decide whether statements may run and to
 * hide literals. The check reads the text twice, once per backslash mode, cuts the tokens at ";"
 * and puts a statement through three tests: refused words, its opening words, its dotted names.
 * One failure in either reading refuses the whole text. Masking reads once and copies the original
 * bytes between literals. Where the lexer cannot tell how the engine would read on, it gives a
 * kBad token: the check then refuses, and masking hides the rest.
 */
#include "data/SQLStatementCheck.h"

#include <strings.h>

#include <cstring>

namespace orvik {

namespace {

// kPunct is a single byte. kBad reaches to the end of the text, and callers must stop at it: the
// lexer does not move past it, so asking again would give kBad again.
enum class Kind { kWord, kBackquoted, kDoubleQuoted, kString, kPunct, kBad };

// `begin` and `end` are a half-open range that includes a quoted token's quotes, which is what
// masking needs; the rules compare `name`.
struct Token {
    Kind kind;
    std::size_t begin;  // the token's bytes in the text
    std::size_t end;
    std::string name;  // a word as written, a quoted name without its quotes
};

bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Digits count, so "0x1F" and "1e5" are one word each, while "1.5" comes out as three tokens: "1",
// ".", "5".
bool IsWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Reads the text as the engine does. With `backslash`, a backslash inside a string makes the next
// byte literal; without, it is an ordinary byte (the engine's mode that turns escapes off).
class Lexer {
public:
    // The text is not copied and must outlive the lexer. It is read as unsigned bytes so that the
    // tests against 0x80 and above work where char is signed.
    Lexer(char const* text, std::size_t length, bool backslash)
        : fText(reinterpret_cast<unsigned char const*>(text)), fLength(length), fBackslash(backslash) {}

    // False at the end of the text.
    bool Next(Token& token) {
        SkipBlanksAndComments();
        if (fBad) {
            token = {Kind::kBad, fPos, fLength, {}};
            return true;
        }
        if (fPos >= fLength) return false;
        std::size_t const start = fPos;
        unsigned char const c = fText[fPos];
        if (c == '\'' || c == '"' || c == '`') {
            std::string content;
            if (!Quoted(c, content)) {
                // Quoted has already moved fPos, so the token begins at `start`: masking then
                // hides the opening quote and what follows it.
                token = {Kind::kBad, start, fLength, {}};
                return true;
            }
            // Double quotes keep a kind of their own because the engine's mode decides whether
            // they hold a string or a name: the chain rules take them as names, masking as
            // strings.
            Kind const kind = c == '\'' ? Kind::kString : c == '"' ? Kind::kDoubleQuoted : Kind::kBackquoted;
            token = {kind, start, fPos, std::move(content)};
            return true;
        }
        if (IsWordByte(c)) {
            while (fPos < fLength && IsWordByte(fText[fPos])) ++fPos;
            token = {Kind::kWord, start, fPos,
                     std::string(reinterpret_cast<char const*>(fText) + start, fPos - start)};
            return true;
        }
        // NUL ends a statement early for the engine; bytes above 0x7F may be letters or blanks to
        // it depending on the character set. Neither is guessed at.
        if (c == 0 || c >= 0x80) {
            token = {Kind::kBad, start, fLength, {}};
            return true;
        }
        ++fPos;
        // Operators are not joined: "<=" arrives as two tokens.
        token = {Kind::kPunct, start, fPos, std::string(1, static_cast<char>(c))};
        return true;
    }

private:
    // Loops because blanks and comments may follow one another in any order. It ends on the first
    // byte of a token, at the end of the text, or with fBad set.
    void SkipBlanksAndComments() {
        while (fPos < fLength) {
            unsigned char const c = fText[fPos];
            if (IsSpace(c)) {
                ++fPos;
            } else if (c == '#') {
                SkipLine();
            } else if (c == '-' && At(1) == '-') {
                // "--" opens a comment only before a blank, a control byte or the end, so "1--2"
                // stays 1, -, -, 2. A byte from 0x80 up might be a blank in some character set, so
                // that case is bad.
                if (fPos + 2 >= fLength || At(2) <= 0x20 || At(2) == 0x7F) {
                    SkipLine();
                } else if (At(2) >= 0x80) {
                    fBad = true;
                    return;
                } else {
                    return;
                }
            } else if (c == '/' && At(1) == '*') {
                // "/*!" and "/*M!" hold text the engine runs.
                if (At(2) == '!' || (At(2) == 'M' && At(3) == '!')) {
                    // fPos stays on the comment's "/", so the bad token covers the whole comment.
                    fBad = true;
                    return;
                }
                std::size_t i = fPos + 2;
                while (i + 1 < fLength && !(fText[i] == '*' && fText[i + 1] == '/')) ++i;
                if (i + 1 >= fLength) {
                    fBad = true;
                    return;
                }
                fPos = i + 2;
            } else {
                return;
            }
        }
    }

    // Stops on the newline itself, which the caller's loop then skips as a blank.
    void SkipLine() {
        while (fPos < fLength && fText[fPos] != '\n') ++fPos;
    }

    // Gives 0 past the end, so look-ahead needs no bounds test of its own.
    unsigned char At(std::size_t offset) const { return fPos + offset < fLength ? fText[fPos + offset] : 0; }

    // Expects fPos on the opening quote and leaves it just after the closing one. False means the
    // text ended first.
    bool Quoted(unsigned char quote, std::string& content) {
        ++fPos;
        while (fPos < fLength) {
            unsigned char const c = fText[fPos];
            // Backslash is an ordinary byte in a backquoted name in either mode.
            if (c == '\\' && fBackslash && quote != '`') {
                if (fPos + 1 >= fLength) return false;
                // The escaped byte is added as it stands, so \n adds the letter n. What counts is
                // that an escaped quote does not end the string.
                content += static_cast<char>(fText[fPos + 1]);
                fPos += 2;
                continue;
            }
            if (c == quote) {
                // A doubled quote stands for one quote inside: 'it''s' gives it's.
                if (fPos + 1 < fLength && fText[fPos + 1] == quote) {
                    content += static_cast<char>(c);
                    fPos += 2;
                    continue;
                }
                ++fPos;
                return true;
            }
            content += static_cast<char>(c);
            ++fPos;
        }
        return false;
    }

    unsigned char const* fText;
    std::size_t fLength;
    bool fBackslash;
    std::size_t fPos = 0;
    bool fBad = false;
};

bool Same(std::string const& a, char const* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// False past the end, so callers may look ahead freely. Quoted names do not match: a backquoted
// "table" is never the keyword.
bool IsWord(std::vector<Token> const& t, std::size_t i, char const* word) {
    return i < t.size() && t[i].kind == Kind::kWord && Same(t[i].name, word);
}

bool IsPunct(std::vector<Token> const& t, std::size_t i, char c) {
    return i < t.size() && t[i].kind == Kind::kPunct && t[i].name[0] == c;
}

bool IsNameToken(Token const& token) {
    return token.kind == Kind::kWord || token.kind == Kind::kBackquoted || token.kind == Kind::kDoubleQuoted;
}

bool AllDigits(std::string const& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return !text.empty();
}

// Holds references only, so it must not outlive the arguments of the call that builds it.
struct Rules {
    std::string const& own;
    std::vector<std::string> const& databases;

    bool IsOwn(std::string const& name) const { return Same(name, own.c_str()); }
    bool IsOtherDatabase(std::string const& name) const {
        // The own database may be in the list too; testing it first keeps it from counting as
        // another.
        if (IsOwn(name)) return false;
        for (std::string const& database : databases)
            if (Same(name, database.c_str())) return true;
        return false;
    }
};

// Words the statement may not hold anywhere outside strings and comments.
constexpr char const* kRefusedWords[] = {"OUTFILE", "DUMPFILE", "LOAD_FILE", "DIRECTORY", "GLOBAL", "SONAME"};

// Names a SET statement may not name: its mode, the character sets and collations, passwords and
// roles, and a mode given for one statement.
bool RefusedSetName(std::string const& name) {
    for (char const* word : {"sql_mode", "names", "charset", "character", "password", "role", "statement"})
        if (Same(name, word)) return true;
    // 13 and 9 are the prefix lengths, so character_set_client and collation_connection match as
    // well.
    return strncasecmp(name.c_str(), "character_set", 13) == 0 ||
           strncasecmp(name.c_str(), "collation", 9) == 0;
}

// Every chain a.b.c whose first part is a database must start with the action's own: with three
// parts or more the first is always one; with two it is when a database of that name exists.
bool ChainsStayHome(std::vector<Token> const& t, Rules const& rules) {
    // With own database shop and an existing crm: shop.orders.id passes, crm.orders is refused,
    // o.id passes because no database is called o, and x.y.z is refused whether or not x exists.
    for (std::size_t i = 0; i < t.size();) {
        // A word of digits starts no chain, or "1.5" would be taken for a qualified name.
        if (!IsNameToken(t[i]) || (t[i].kind == Kind::kWord && AllDigits(t[i].name))) {
            ++i;
            continue;
        }
        std::size_t parts = 1;
        std::size_t j = i;
        // Blanks and comments are gone by now, so "a . b" counts like "a.b". A "*" is a part too,
        // and the last one.
        while (IsPunct(t, j + 1, '.') && j + 2 < t.size() &&
               (IsNameToken(t[j + 2]) || IsPunct(t, j + 2, '*'))) {
            ++parts;
            j += 2;
            if (t[j].kind == Kind::kPunct) break;
        }
        if (parts >= 3 && !rules.IsOwn(t[i].name)) return false;
        if (parts == 2 && rules.IsOtherDatabase(t[i].name)) return false;
        // Goes on after the whole chain; otherwise a.b.c would be judged again as b.c, with b
        // taken for a database.
        i = j + 1;
    }
    return true;
}

// SHOW TABLES [FROM db], SHOW COLUMNS/INDEX FROM table [FROM db], SHOW CREATE TABLE name.
bool ShowAllowed(std::vector<Token> const& t, std::size_t i, Rules const& rules) {
    ++i;  // SHOW
    // The table's own qualifier is left to ChainsStayHome, which runs after this.
    if (IsWord(t, i, "CREATE")) return IsWord(t, i + 1, "TABLE");
    if (IsWord(t, i, "FULL")) ++i;
    // For TABLES the first FROM names the database; for the others the first names the table and
    // the second the database.
    int databaseAt = 0;  // which FROM/IN names the database
    if (IsWord(t, i, "TABLES"))
        databaseAt = 1;
    else if (IsWord(t, i, "COLUMNS") || IsWord(t, i, "FIELDS") || IsWord(t, i, "INDEX") ||
             IsWord(t, i, "INDEXES") || IsWord(t, i, "KEYS"))
        databaseAt = 2;
    else
        return false;
    int seen = 0;
    for (++i; i < t.size(); ++i) {
        // After these words IN may be an operator, as in WHERE x IN (...), and no longer names a
        // database.
        if (IsWord(t, i, "LIKE") || IsWord(t, i, "WHERE")) break;
        if (!IsWord(t, i, "FROM") && !IsWord(t, i, "IN")) continue;
        // In SHOW COLUMNS FROM t FROM crm, the first FROM gives 1 < 2 and is passed over; the
        // second has crm compared with the own database.
        if (++seen < databaseAt) continue;
        if (i + 1 >= t.size() || !IsNameToken(t[i + 1]) || !rules.IsOwn(t[i + 1].name)) return false;
    }
    return true;
}

bool CreateAllowed(std::vector<Token> const& t, std::size_t i) {
    ++i;  // CREATE
    if (IsWord(t, i, "OR") && IsWord(t, i + 1, "REPLACE")) i += 2;
    if (IsWord(t, i, "TEMPORARY")) return IsWord(t, i + 1, "TABLE");
    if (IsWord(t, i, "TABLE") || IsWord(t, i, "INDEX") || IsWord(t, i, "VIEW")) return true;
    if (IsWord(t, i, "UNIQUE") || IsWord(t, i, "FULLTEXT") || IsWord(t, i, "SPATIAL"))
        return IsWord(t, i + 1, "INDEX");
    // The optional clauses before VIEW take three tokens apiece and are accepted in this order
    // only. Another clause, such as DEFINER, is left standing and fails the final test for VIEW.
    if (IsWord(t, i, "ALGORITHM") && IsPunct(t, i + 1, '=') && i + 2 < t.size() &&
        t[i + 2].kind == Kind::kWord)
        i += 3;
    if (IsWord(t, i, "SQL") && IsWord(t, i + 1, "SECURITY") && i + 2 < t.size() &&
        t[i + 2].kind == Kind::kWord)
        i += 3;
    return IsWord(t, i, "VIEW");
}

bool StartAllowed(std::vector<Token> const& t, Rules const& rules) {
    std::size_t i = 0;
    while (IsPunct(t, i, '(')) ++i;
    // After an opening parenthesis only a query may follow. With nothing but parentheses, IsWord
    // looks past the end and refuses.
    if (i > 0) return IsWord(t, i, "SELECT") || IsWord(t, i, "WITH") || IsWord(t, i, "VALUES");
    for (char const* word : {"SELECT", "WITH", "VALUES", "INSERT", "REPLACE", "UPDATE", "DELETE", "DESCRIBE",
                             "DESC", "EXPLAIN", "COMMIT", "ROLLBACK", "SAVEPOINT"})
        if (IsWord(t, 0, word)) return true;
    if (IsWord(t, 0, "CREATE")) return CreateAllowed(t, 0);
    if (IsWord(t, 0, "ALTER")) {
        std::size_t k = 1;
        if (IsWord(t, k, "ONLINE")) ++k;
        if (IsWord(t, k, "IGNORE")) ++k;
        return IsWord(t, k, "TABLE");
    }
    if (IsWord(t, 0, "DROP")) {
        // `k` is where the object word stands; TEMPORARY moves it to 2, and then only TABLE will
        // do.
        std::size_t const k = IsWord(t, 1, "TEMPORARY") ? 2 : 1;
        return IsWord(t, k, "TABLE") || (k == 1 && (IsWord(t, 1, "INDEX") || IsWord(t, 1, "VIEW")));
    }
    if (IsWord(t, 0, "RENAME") || IsWord(t, 0, "TRUNCATE")) return IsWord(t, 1, "TABLE");
    if (IsWord(t, 0, "SHOW")) return ShowAllowed(t, 0, rules);
    // A bare BEGIN: "BEGIN NOT ATOMIC" opens a compound statement that can run text as SQL.
    if (IsWord(t, 0, "BEGIN")) return t.size() == 1 || (t.size() == 2 && IsWord(t, 1, "WORK"));
    if (IsWord(t, 0, "START")) return IsWord(t, 1, "TRANSACTION");
    if (IsWord(t, 0, "RELEASE")) return IsWord(t, 1, "SAVEPOINT");
    if (IsWord(t, 0, "SET")) {
        // One SET can assign several variables, so the whole statement is searched, values
        // included; string contents are not.
        for (Token const& token : t)
            if (IsNameToken(token) && RefusedSetName(token.name)) return false;
        return true;
    }
    // Opening words not listed above, such as GRANT or CALL, are refused.
    return false;
}

bool StatementAllowed(std::vector<Token> const& t, Rules const& rules) {
    for (Token const& token : t) {
        // Backquotes do not exempt a name, so a column called `global` is refused. Whole names are
        // compared: "globals" passes.
        if (token.kind != Kind::kWord && token.kind != Kind::kBackquoted) continue;
        for (char const* word : kRefusedWords)
            if (Same(token.name, word)) return false;
    }
    return StartAllowed(t, rules) && ChainsStayHome(t, rules);
}

bool AllowedReading(char const* text, std::size_t length, Rules const& rules, bool backslash) {
    Lexer lexer(text, length, backslash);
    std::vector<Token> statement;
    Token token;
    for (;;) {
        bool const more = lexer.Next(token);
        if (more && token.kind == Kind::kBad) return false;
        // The end closes a statement just as ";" does. Empty pieces are skipped, so "SELECT 1;;"
        // passes and so does blank text. `more` is tested first because Next leaves the token
        // unset at the end.
        if (!more || (token.kind == Kind::kPunct && token.name[0] == ';')) {
            if (!statement.empty() && !StatementAllowed(statement, rules)) return false;
            statement.clear();
            if (!more) return true;
            continue;
        }
        statement.push_back(std::move(token));
    }
}

}  // namespace

bool SQLStatementAllowed(char const* text, std::size_t length, std::string const& ownDatabase,
                         std::vector<std::string> const& databases) {
    if (!text) return false;
    Rules const rules{ownDatabase, databases};
    // The readings can differ: '\'' is a complete string with escapes on, but with them off the
    // last two quotes are a doubled one and the string never closes, so this text is refused.
    return AllowedReading(text, length, rules, true) && AllowedReading(text, length, rules, false);
}

std::string MaskSQLLiterals(char const* text, std::size_t length) {
    std::string out;
    if (!text) return out;
    Lexer lexer(text, length, true);
    // Bytes before `copied` are already written or replaced; blanks and comments between tokens
    // are copied along with the token that follows.
    std::size_t copied = 0;
    bool lastWasNumber = false;
    Token token;
    while (lexer.Next(token)) {
        if (token.kind == Kind::kBad) {
            out.append(text + copied, token.begin - copied);
            out += '?';
            return out;
        }
        // A word that starts with a digit counts as a number, so 0x1F is hidden and the name t1 is
        // kept.
        bool const number = token.kind == Kind::kWord && token.name[0] >= '0' && token.name[0] <= '9';
        bool const string = token.kind == Kind::kString || token.kind == Kind::kDoubleQuoted;
        if (!number && !string) {
            // A dot after a number is held back, not yet copied. In "1.5" the 5 then swallows it
            // and the result is one "?"; in "1. FROM" the next word copies it out, giving "?.
            // FROM".
            lastWasNumber = lastWasNumber && token.kind == Kind::kPunct && token.name[0] == '.';
            if (!lastWasNumber) {
                out.append(text + copied, token.end - copied);
                copied = token.end;
            }
            continue;
        }
        // "1.5" is one literal: the dot after a number and the digits after it go with it.
        bool const continues = number && lastWasNumber;
        if (!continues) {
            out.append(text + copied, token.begin - copied);
            out += '?';
        }
        copied = token.end;
        // Cleared after the digits that follow the dot, so a further dot is copied as ordinary
        // text.
        lastWasNumber = number && !continues;
    }
    // Writes what follows the last token or literal, such as closing blanks, a comment or a dot
    // still held back.
    out.append(text + copied, length - copied);
    return out;
}

}  // namespace orvik

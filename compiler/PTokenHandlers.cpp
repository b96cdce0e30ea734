/*
 * Splits the constructs of page text into tokens. Each HandleToken is a small state machine: the
 * type left in the token by the previous call selects the step, which moves start and end and sets
 * the next type. Finding a statement's end is left to the two statement scans, which skip quotes,
 * blocks and comments as units. Scans run without a memo until one reaches the text's NUL; the
 * handler then builds a memo, and its later scans over that text reuse the recorded answers. Plain
 * and memo scans must therefore agree exactly on where they stop.
 */
#include "compiler/PTokenHandlers.h"

#include <algorithm>
#include <string_view>

#include "compiler/OrvikPage.h"
#include "compiler/PLevelTwoGenerator.h"

namespace orvik {

namespace {

// The cast matters: the curly quotes 0xD2 and 0xD3 would be negative in a signed char, failing the
// comparisons and indexing before the start of the stop tables.
inline unsigned char At(char const* text, int pos) {
    return static_cast<unsigned char>(text[pos]);
}
inline bool IsWhite(unsigned char c) {
    // NUL is not white, which is what stops SkipWhiteSpace at the end of the text.
    return c >= 1 && c <= 32;
}
inline unsigned char Fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// The text after a '/' equals `name` over the token's remaining length.
bool SlashNameEquals(PToken const& token, char const* name) {
    if (token.Length() < 1 || token.text[token.start] != '/' || !name) return false;
    // The comparison length comes from the token, not from the name, so a lone "/" compares zero
    // bytes and matches whatever name is given.
    return isostrnicmp(token.text + token.start + 1, name, token.Length() - 1) == 0;
}

}  // namespace

bool IsTerm(char const*& p, int& pos, unsigned char open) {
    bool escaped = false;
    if (*p == '\\') {
        ++p;
        ++pos;
        escaped = true;
    }
    // After a backslash `p` rests on the escaped byte, which the caller still has to step over.
    // That byte may be the NUL, so the caller must test for it before advancing.
    return !escaped && IsQuote(static_cast<unsigned char>(*p), open);
}

int SkipWhiteSpace(char const* text, int pos) {
    while (IsWhite(At(text, pos))) ++pos;
    return pos;
}

// In the text "a\"b" with its quotes, starting at 0, the backslash at 2 carries the scan over the
// quote at 3, and the quote at 5 ends it with the answer 6.
int SkipQuotedString(char const* text, int pos) {
    unsigned char open = At(text, pos);
    ++pos;
    for (;;) {
        unsigned char c = At(text, pos);
        if (c == 0) return pos;
        if (c == '\\') {
            ++pos;
            // A backslash as the last byte must not carry the scan past the NUL.
            if (At(text, pos) == 0) return pos;
            ++pos;
            continue;
        }
        ++pos;
        if (IsQuote(c, open)) return pos;
    }
}

// `depth` counts blocks opened inside this one. For a{b}c} from 0, the brace at 3 only lowers the
// depth from 1 to 0, and the one at 5 ends the scan with `pos` 6. On failure `pos` is left on the
// NUL.
bool MovePastBlock(char const* text, int& pos) {
    int depth = 0;
    for (;;) {
        unsigned char c = At(text, pos);
        if (c == 0) return false;
        if (c == '{') {
            ++depth;
            ++pos;
        } else if (c == '}') {
            ++pos;
            if (depth == 0) return true;
            --depth;
        } else if (IsQuote(c, 0)) {
            // Braces inside quotes do not count. An unclosed quote leaves `pos` on the NUL, so the
            // next turn reports failure.
            pos = SkipQuotedString(text, pos);
        } else {
            ++pos;
        }
    }
}

// Scan memo ----------------------------------------------------------------------------------------

namespace {

// Closing quotes: '"' and '\'' close themselves, 0xD3 closes both curly quotes.
int QuoteKind(unsigned char open) {
    // Openers with the same closing byte can share a table, because the answer from a position
    // inside a quote depends on the closer alone.
    return open == '"' ? 0 : open == '\'' ? 1 : 2;
}

}  // namespace

// The reference holds only until the table next grows, so callers copy the value before asking for
// another slot.
std::int32_t& PScanMemo::Slot(Table& table, int pos) {
    std::size_t const at = static_cast<std::size_t>(pos);
    // Doubling keeps the cost of growth low while a scan advances byte by byte. New entries are 0,
    // which means unknown.
    if (at >= table.size()) table.resize(std::max<std::size_t>(at + 1, table.size() * 2), 0);
    return table[at];
}

// Positions pos, pos + 1, ... up to the first where `stops` holds all share that answer.
template <typename Stops>
int PScanMemo::FirstFrom(Table& table, int pos, Stops stops) {
    // Answers are stored plus 1 so that position 0 differs from unknown. With a line break at 9, a
    // scan from 5 writes 10 into entries 5 to 9. A later scan from 3 looks at 3 and 4, meets the
    // 10 at entry 5 and answers 9.
    int at = pos, answer;
    for (;; ++at) {
        std::int32_t known = Slot(table, at);
        if (known) {
            answer = known - 1;
            break;
        }
        // The following byte is read only when the current one is not NUL, so the lookahead stays
        // inside the text.
        if (stops(At(fText, at), At(fText, at) ? At(fText, at + 1) : 0)) {
            answer = at;
            // Moves past the stopping position so that the loop below records it too. A position
            // found already known needs no new entry.
            ++at;
            break;
        }
    }
    for (int i = pos; i < at; ++i) table[static_cast<std::size_t>(i)] = answer + 1;
    return answer;
}

int PScanMemo::LineCommentEnd(int pos) {
    return FirstFrom(fLine, pos,
                     [](unsigned char c, unsigned char) { return c == 0 || c == '\r' || c == '\n'; });
}

int PScanMemo::BlockCommentEnd(int pos) {
    return FirstFrom(fComment, pos,
                     [](unsigned char c, unsigned char next) { return c == 0 || (c == '*' && next == '/'); });
}

int PScanMemo::TagEnd(int pos) {
    return FirstFrom(fTagEnd, pos, [](unsigned char c, unsigned char) { return c == 0 || c == '>'; });
}

int PScanMemo::QuoteBody(int pos, unsigned char open, bool& closed) {
    Table& table = fQuote[QuoteKind(open)];
    // Visited positions are listed one by one because escaped bytes are jumped over. For a\"b"
    // from 0, entries 0, 1, 3 and 4 receive 5, while entry 2 stays unknown: a scan entering there
    // would see the quote as a closer.
    fQuotePending.clear();
    // Encoded: the closing quote's position + 1, or minus (the NUL's position + 1).
    std::int32_t answer;
    int at = pos;
    for (;;) {
        std::int32_t known = Slot(table, at);
        if (known) {
            answer = known;
            break;
        }
        fQuotePending.push_back(at);
        unsigned char c = At(fText, at);
        if (c == 0) {
            answer = -(at + 1);
            break;
        }
        if (c == '\\') {
            if (At(fText, at + 1) == 0) {
                // The NUL is at `at` + 1 here, and the encoding adds one more.
                answer = -(at + 2);
                break;
            }
            at += 2;
            continue;
        }
        if (IsQuote(c, open)) {
            answer = at + 1;
            break;
        }
        ++at;
    }
    for (int p : fQuotePending) table[static_cast<std::size_t>(p)] = answer;
    closed = answer > 0;
    // Undoes the encoding: 10 means a closing quote at 9, and -10 means a NUL at 9.
    return closed ? answer - 1 : -answer - 1;
}

int PScanMemo::SkipQuotedString(int pos) {
    bool closed;
    int end = QuoteBody(pos + 1, At(fText, pos), closed);
    // The body's answer is the closing quote itself, while this function, like the plain one,
    // answers the position after it. A NUL is not stepped over.
    return closed ? end + 1 : end;
}

// Every position a block scan passes belongs to the innermost block open there; its answer is where
// that block closes (after its '}'), or the failure at the NUL. Encoded like QuoteBody's.
bool PScanMemo::MovePastBlock(int& pos) {
    fBlockPending.clear();
    // Each entry of `fLevels` is the index in `fBlockPending` where the positions of one open
    // block begin, so the innermost block owns the tail of that list. The first level is the block
    // the caller is already inside.
    fLevels.assign(1, 0);
    auto settle = [this](std::size_t from, std::int32_t answer) {
        // Records one answer for the pending positions from index `from` on, then drops them,
        // leaving those of the outer blocks waiting for their own closer.
        for (std::size_t i = from; i < fBlockPending.size(); ++i)
            fBlock[static_cast<std::size_t>(fBlockPending[i])] = answer;
        fBlockPending.resize(from);
    };
    int at = pos;
    for (;;) {
        std::int32_t known = Slot(fBlock, at);
        if (known < 0) {
            // If the text ends before this block closes, the blocks around it cannot close either,
            // so all pending positions share the failure.
            settle(0, known);
            pos = -known - 1;
            return false;
        }
        if (known > 0) {
            // This level closes where that block closes.
            settle(fLevels.back(), known);
            // The remembered block has closed, so the scan resumes after its brace in the
            // enclosing level, or is finished when there is none.
            fLevels.pop_back();
            at = known - 1;
            if (fLevels.empty()) {
                pos = at;
                return true;
            }
            continue;
        }
        unsigned char c = At(fText, at);
        fBlockPending.push_back(at);
        if (c == 0) {
            settle(0, -(at + 1));
            pos = at;
            return false;
        }
        if (c == '{') {
            ++at;
            // The level starts after the '{' was recorded, so the brace belongs to the outer
            // block. In a{b}c} from 0, entries 2 and 3 get 5 (closes before 4), and entries 0, 1,
            // 4 and 5 get 7 (closes before 6).
            fLevels.push_back(fBlockPending.size());
        } else if (c == '}') {
            ++at;
            settle(fLevels.back(), at + 1);
            fLevels.pop_back();
            if (fLevels.empty()) {
                pos = at;
                return true;
            }
        } else if (IsQuote(c, 0)) {
            // Positions inside the quote are not recorded, since a scan entering there would be in
            // a different state. The quote scan has its own pending list, so this call leaves
            // `fBlockPending` intact.
            at = SkipQuotedString(at);
        } else {
            ++at;
        }
    }
}

PScanMemo::Stop const* PScanMemo::Statement(int pos) {
    std::size_t const at = static_cast<std::size_t>(pos);
    // A separate flag is needed because a Stop with all its default values can be a real answer.
    // The table does not note which statement scan filled it, so one memo must serve just one of
    // the two.
    if (at >= fStatementKnown.size() || !fStatementKnown[at]) return nullptr;
    return &fStatement[at];
}

void PScanMemo::Resolve(Stop const& stop) {
    for (int pos : fVisited) {
        std::size_t const at = static_cast<std::size_t>(pos);
        if (at >= fStatement.size()) {
            std::size_t size = std::max<std::size_t>(at + 1, fStatement.size() * 2);
            fStatement.resize(size);
            // Both vectors grow together, because Statement checks the size of the flags and then
            // indexes the stops.
            fStatementKnown.resize(size, 0);
        }
        fStatement[at] = stop;
        fStatementKnown[at] = 1;
    }
    // The next scan must start with an empty list, or its result would overwrite the answers of
    // these positions.
    fVisited.clear();
}

namespace {

// The pieces both statement scans share, through the memo when there is one.
struct Scanner {
    char const* text;
    PScanMemo* memo;

    int Quoted(int pos) const { return memo ? memo->SkipQuotedString(pos) : SkipQuotedString(text, pos); }
    // The success flag can be dropped: after a failure `pos` is on the NUL, where the statement
    // scan stops on its next turn.
    void Block(int& pos) const {
        if (memo)
            memo->MovePastBlock(pos);
        else
            MovePastBlock(text, pos);
    }
    int LineEnd(int pos) const {
        if (memo) return memo->LineCommentEnd(pos);
        while (At(text, pos) && At(text, pos) != '\r' && At(text, pos) != '\n') ++pos;
        return pos;
    }
    // The answer is the position of the '*', so callers add 2 to get past the closer.
    int CommentEnd(int pos) const {
        if (memo) return memo->BlockCommentEnd(pos);
        while (At(text, pos) && !(At(text, pos) == '*' && At(text, pos + 1) == '/')) ++pos;
        return pos;
    }
    // At statement level at `pos`: the memo's answer joined to what this scan has seen so far.
    bool Known(int pos, int restart, PScanMemo::Stop& stop) const {
        if (!memo) return false;
        if (PScanMemo::Stop const* known = memo->Statement(pos)) {
            stop = *known;
            if (stop.restart <= pos) stop.restart = restart;
            return true;
        }
        memo->Visit(pos);
        return false;
    }
    PStatementScan Finish(PScanMemo::Stop const& stop, int start) const {
        // Must run on each way out of a scan, remembered answers included, so that the visited
        // positions are filled and the list is emptied.
        if (memo) memo->Resolve(stop);
        return {stop.end, stop.kind, stop.restart > start ? stop.restart : start};
    }
};

}  // namespace

namespace {

// Bytes a statement scan acts on: the text's end, separators, closers, quotes, blocks and comments.
struct StatementStops {
    // These tables must list each byte that has a branch in the matching scan; without a memo, a
    // byte missing here would be stepped over unseen. An extra stop does no harm: a '/' that
    // starts no comment just falls through to the single step.
    bool bracket[256] = {};
    bool script[256] = {};
    constexpr StatementStops() {
        bracket[0] = script[0] = true;
        for (unsigned char c : std::string_view(";\"'\xD2\xD3{/")) bracket[c] = script[c] = true;
        bracket[static_cast<unsigned char>(']')] = true;
        script[static_cast<unsigned char>('?')] = true;  // of "?>"
    }
};
constexpr StatementStops kStops;

}  // namespace

PStatementScan ScanBracketStatement(char const* text, int start, PScanMemo* memo) {
    Scanner scan{text, memo};
    PScanMemo::Stop stop;
    int pos = start, restart = -1;
    for (;;) {
        // Without a memo no position is looked up or recorded: bytes without meaning are stepped over.
        if (!memo)
            while (!kStops.bracket[At(text, pos)]) ++pos;
        if (scan.Known(pos, restart, stop)) break;
        unsigned char c = At(text, pos);
        if (c == 0 || c == ';' || c == ']') {
            stop = {pos, kScanStopped, restart};
            break;
        }
        if (IsQuote(c, 0)) {
            pos = scan.Quoted(pos);
        } else if (c == '{') {
            ++pos;
            // The block is passed as one unit, so a ';' or ']' inside it does not end the
            // statement.
            scan.Block(pos);
        } else if (c == '/' && At(text, pos + 1) == '/') {
            int end = scan.LineEnd(pos + 2);
            if (At(text, end) == 0) {
                stop = {end, kScanLineComment, restart};
                break;
            }
            pos = restart = SkipWhiteSpace(text, end);  // the statement starts after the comment
        } else if (c == '/' && At(text, pos + 1) == '*') {
            int end = scan.CommentEnd(pos + 2);
            if (At(text, end) == 0) {
                stop = {end, kScanBlockComment, restart};
                break;
            }
            pos = restart = SkipWhiteSpace(text, end + 2);
        } else {
            ++pos;
        }
    }
    return scan.Finish(stop, start);
}

// Unlike the bracket scan, this one keeps restart at -1, so the reported start is the one passed
// in and comments stay inside the statement.
PStatementScan ScanScriptStatement(char const* text, int start, PScanMemo* memo) {
    Scanner scan{text, memo};
    PScanMemo::Stop stop;
    int pos = start;
    for (;;) {
        if (!memo)
            while (!kStops.script[At(text, pos)]) ++pos;
        if (scan.Known(pos, -1, stop)) break;
        unsigned char c = At(text, pos);
        if (c == 0 || c == ';') {
            stop = {pos, kScanStopped, -1};
            break;
        }
        if (IsQuote(c, 0)) {
            pos = scan.Quoted(pos);
        } else if (isostrnicmp(text + pos, kScriptBlockStop, kEndLen) == 0) {
            // Seen only at statement level: a "?>" inside quotes, a block or a comment, even a
            // line comment, does not end the statement.
            stop = {pos, kScanStopped, -1};
            break;
        } else if (c == '{') {
            ++pos;
            scan.Block(pos);
        } else if (c == '/' && At(text, pos + 1) == '/') {
            int end = scan.LineEnd(pos + 2);
            if (At(text, end) == 0) {
                stop = {end, kScanLineComment, -1};
                break;
            }
            pos = SkipWhiteSpace(text, end);
        } else if (c == '/' && At(text, pos + 1) == '*') {
            int end = scan.CommentEnd(pos + 2);
            if (At(text, end) == 0) {
                stop = {end, kScanBlockComment, -1};
                break;
            }
            pos = SkipWhiteSpace(text, end + 2);
        } else {
            ++pos;
        }
    }
    return scan.Finish(stop, start);
}

PScanMemo* PLexingTokenHandler::Memo(char const* text) const {
    // Texts are told apart by address, not content, so the bytes must stay unchanged while the
    // memo is kept. ForgetScans drops it.
    return fMemo && fMemo->Text() == text ? fMemo.get() : nullptr;
}

PScanMemo* PLexingTokenHandler::StartMemo(char const* text) {
    fMemo = std::make_unique<PScanMemo>(text);
    return fMemo.get();
}

// Defined here rather than in the header, where the lexer type is only declared: unique_ptr needs
// the complete type to destroy it.
PLexingTokenHandler::PLexingTokenHandler() = default;
PLexingTokenHandler::~PLexingTokenHandler() = default;

// One lexer is reused for successive bodies, so a call invalidates the state of the generator
// returned before. The handler keeps ownership.
PTokenGenerator* PLexingTokenHandler::GetNextLevelGenerator(PToken& body) {
    if (!fLexer)
        fLexer = std::make_unique<PStandardLevelTwoGenerator>(body);
    else
        fLexer->Reset(body);
    return fLexer.get();
}

// Script block ------------------------------------------------------------------------------------

bool PScriptBlockTokenHandler::HandleToken(PToken& token) {
    // For <?orvikscript a;b?> the calls give opener 0-14, body 14-15, opener 15-16, body 16-17 and
    // closer 17-19. The statement step expects `token.start` on the statement's first byte, so the
    // caller must have moved it past the opener. False means the text ended first.
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {  // a statement
            PScanMemo* memo = Memo(text);
            PStatementScan scan = ScanScriptStatement(text, token.start, memo);
            // A statement without end: from now on the scans are remembered, this one included.
            if (!memo && At(text, scan.end) == 0)
                scan = ScanScriptStatement(text, token.start, StartMemo(text));
            int pos = scan.end;
            if (scan.kind != kScanStopped) {  // a comment runs to the end of the text
                token.end = pos;
                token.type = kPTokenBody;
                return false;
            }
            if (pos == token.start) {
                if (At(text, pos) == 0) {  // the text ends inside the block
                    token.end = pos;
                    token.type = kPTokenBody;
                    return false;
                }
                if (At(text, pos) == ';') {  // an empty statement
                    token.end = pos;
                    token.type = kPTokenBody;
                    return true;
                }
                // With NUL and ';' ruled out, an empty scan can only have stopped at "?>", so a
                // block without statements goes straight to its closer.
                token.type = kPTokenCloser;
                token.end = token.start + kEndLen;
                return true;
            }
            token.type = kPTokenBody;
            token.end = pos;
            return At(text, pos) != 0;
        }
        case kPTokenBody: {  // the closer, or a separator before the next statement
            token.start = token.end;
            int pos = token.end;
            // Takes one separator at most; a second ';' in a row becomes an empty statement on the
            // next call.
            if (At(text, pos) == ';') ++pos;
            pos = SkipWhiteSpace(text, pos);
            if (isostrnicmp(text + pos, kScriptBlockStop, kEndLen) == 0) {
                token.type = kPTokenCloser;
                token.start = pos;
                token.end = pos + kEndLen;
            } else {
                token.type = kPTokenOpener;
                token.end = pos;
            }
            return true;
        }
        default:  // the opener
            token.end = SkipWhiteSpace(text, token.start + kLen);
            token.type = kPTokenOpener;
            return true;
    }
}

bool PScriptBlockTokenHandler::IsParentEnd(PToken const& token, char const* name) const {
    return SlashNameEquals(token, name);
}

// Bracket expression --------------------------------------------------------------------------------

bool PBracketTokenHandler::HandleToken(PToken& token) {
    // For [a;b] the calls give opener 0-1, body 1-2, opener 2-3, body 3-4 and closer 4-5. An empty
    // [] still yields a zero-length body before its closer.
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {  // a statement
            PScanMemo* memo = Memo(text);
            PStatementScan scan = ScanBracketStatement(text, token.start, memo);
            if (!memo && At(text, scan.end) == 0)
                scan = ScanBracketStatement(text, token.start, StartMemo(text));
            int pos = scan.end;
            token.start = scan.start;
            if (scan.kind == kScanLineComment) {
                // The end must be set before throwing, because the error message quotes the
                // token's text. Throw does not return.
                token.end = pos;
                OrvikPage::TagSyntaxException::Throw(nullptr, "Unterminated // comment", token, 1);
            }
            if (scan.kind == kScanBlockComment) {
                token.end = pos;
                OrvikPage::TagSyntaxException::Throw(nullptr, "Unterminated /* comment", token, 1);
            }
            token.type = kPTokenBody;
            token.end = pos;
            return At(text, pos) != 0;
        }
        case kPTokenBody: {
            token.start = token.end;
            int pos = token.end;
            if (At(text, pos) == ';') ++pos;
            pos = SkipWhiteSpace(text, pos);
            // Tested after the separator and white space, so [a; ] closes without a further empty
            // statement.
            if (At(text, pos) == ']') {
                token.type = kPTokenCloser;
                token.start = pos;
                token.end = pos + 1;
            } else {
                token.type = kPTokenOpener;
                token.end = pos;
            }
            return true;
        }
        default:
            token.end = token.start + 1;
            token.type = kPTokenOpener;
            return true;
    }
}

bool PBracketTokenHandler::IsParentEnd(PToken const& token, char const* name) const {
    return SlashNameEquals(token, name);
}

// Markup tag ------------------------------------------------------------------------------------------

bool PODMLTagTokenHandler::HandleToken(PToken& token) {
    // For <ODML "a"> the opener ends at 7, just after the quote, the body is 7-8 and the closer
    // ends at 10.
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {  // the quoted expression
            int pos = token.start;
            token.end = pos;
            // The test for 0 protects the read of the byte before `pos`. The NUL test also ends a
            // tag whose closing byte was missing, which the body step reports as one more opener.
            if (At(text, pos) == 0 || pos == 0) return false;  // no quote was found
            unsigned char open = At(text, pos - 1);
            PScanMemo* memo = Memo(text);
            if (memo && IsQuote(open, 0)) {
                bool closed;
                token.end = memo->QuoteBody(pos, open, closed);
                token.type = kPTokenBody;
                return closed;
            }
            int const first = pos;
            char const* p = text + pos;
            while (*p) {
                // `p` and `pos` advance in step, inside IsTerm as well. After an escape they rest
                // on the escaped byte, which the increments below skip.
                if (IsTerm(p, pos, open)) break;
                if (*p == 0) break;  // a backslash right before the end of the text
                ++p;
                ++pos;
            }
            if (*p == 0 && IsQuote(open, 0)) {
                bool closed;  // the text ends inside the quote: remember that from here on
                // Run for its side effect: it records the failure for the positions from `first`
                // on, so later quotes with the same closer meet it at once.
                StartMemo(text)->QuoteBody(first, open, closed);
            }
            token.end = pos;
            token.type = kPTokenBody;
            return *p != 0;
        }
        case kPTokenBody: {
            int pos = token.end;
            if (At(text, pos)) ++pos;  // the closing quote
            pos = SkipWhiteSpace(text, pos);
            if (At(text, pos) == 0) {
                // The tag's closing byte is missing: report a further statement that cannot be read,
                // so the compiler flags the tag as unterminated.
                token.end = pos;
                token.type = kPTokenOpener;
                return true;
            }
            token.end = pos + 1;
            token.type = kPTokenCloser;
            return true;
        }
        default: {
            int pos = token.start;
            while (At(text, pos) && !IsQuote(At(text, pos), 0)) ++pos;
            if (At(text, pos)) ++pos;
            token.end = pos;
            token.type = kPTokenOpener;
            return true;
        }
    }
}

bool PODMLTagTokenHandler::IsParentEnd(PToken const& token, char const*) const {
    // The name is not compared, so any body that starts with '/' ends the parent.
    return token.Length() > 0 && token.text[token.start] == '/';
}

// Markup end tag ---------------------------------------------------------------------------------------

bool PODMLTagEndTokenHandler::HandleToken(PToken& token) {
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {
            int pos = token.start;
            if (PScanMemo* memo = Memo(text)) {
                pos = memo->TagEnd(pos);
            } else {
                while (At(text, pos) && At(text, pos) != '>') ++pos;
                // Repeats the search from the start of the body so that the whole stretch up to
                // the NUL is remembered.
                if (At(text, pos) == 0) StartMemo(text)->TagEnd(token.start);
            }
            token.end = pos;
            token.type = kPTokenBody;
            return At(text, pos) != 0;
        }
        case kPTokenBody: {
            token.start = token.end;
            int pos = token.end;
            while (At(text, pos) && At(text, pos) != '>') ++pos;
            if (At(text, pos)) ++pos;
            token.end = pos;
            token.type = kPTokenCloser;
            return true;
        }
        default:
            // Just the '<' is the opener, which leaves the '/' as the first byte of the body,
            // where IsParentEnd looks for it.
            token.end = token.start + 1;
            token.type = kPTokenOpener;
            return true;
    }
}

bool PODMLTagEndTokenHandler::IsParentEnd(PToken const& token, char const*) const {
    return token.Length() > 0 && token.text[token.start] == '/';
}

// Unprocessed regions and comments ----------------------------------------------------------------------

bool PNoProcessTokenHandler::HandleToken(PToken& token) {
    char const* text = token.text;
    // Skips the 11 bytes of "[noprocess]". The end marker is left in the text for its own handler,
    // and without one the token runs to the NUL.
    token.start += 11;
    int pos = token.start;
    while (At(text, pos) && isostrnicmp(text + pos, kNoProcessEnd, 12) != 0) ++pos;
    token.end = pos;
    token.type = kPTokenText;
    return true;
}

bool PNoProcessEndTokenHandler::HandleToken(PToken& token) {
    token.start += 12;
    // Start and end both lie after the 12-byte marker, so the marker itself never becomes page
    // text.
    token.end = token.start;
    token.type = kPTokenText;
    return true;
}

bool PCommentTokenHandler::HandleToken(PToken& token) {
    char const* text = token.text;
    // Starting after the 4-byte opener keeps its dashes from closing the comment: <!--> is still
    // open.
    int pos = token.start + 4;
    while (At(text, pos) && isostrnicmp(text + pos, kCommentEnd, 3) != 0) ++pos;
    // Includes the closing marker in the token; a comment without one ends on the NUL.
    if (At(text, pos)) pos += 3;
    token.end = pos;
    token.type = kPTokenText;
    return true;
}

}  // namespace orvik

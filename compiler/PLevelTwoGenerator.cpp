/*
 * Cuts one statement body into tokens, choosing each kind from the byte at the cursor and at most
 * two after it. Lex serves both GetNext and AppendAll: it skips comments, cuts operators and
 * punctuation itself, and leaves words and quoted text to PlainText. Between calls the cursor
 * rests past white space, so HasMore is a single comparison. Whether a statement has just begun is
 * carried from token to token, because '/' and '|' can start a word there but are operators
 * elsewhere. GetOpType stands apart and turns an operator token's text into its code.
 */
#include "compiler/PLevelTwoGenerator.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "compiler/OrvikPage.h"
#include "compiler/PTokenHandlers.h"

namespace orvik {

namespace {

inline bool IsWhite(unsigned char c) {
    return c >= 1 && c <= 32;
}

// Bytes that end a plain word, and the NUL.
struct WordEnds {
    bool table[256] = {};
    constexpr WordEnds() {
        table[0] = true;  // the text's end
        // White space is not among these bytes, so a word may hold it inside: "a b = 1" begins
        // with the single name "a b". Nor is '.', which keeps "3.14" in one token.
        for (unsigned char c : std::string_view("!#$%&()*+,-/:;<=>@\\{|}\"'\xD2\xD3")) table[c] = true;
    }
};
constexpr WordEnds kWordEnds;

inline bool EndsWord(unsigned char c) {
    return kWordEnds.table[c];
}

}  // namespace

PLevelTwoGenerator::Level2Op PLevelTwoGenerator::GetOpType(PToken const& token) {
    int len = token.Length();
    if (len < 1) return kOpNone;
    char const* p = token.text + token.start;
    char c = p[0];
    // Bytes past the token read as 0, so the answer depends on the token alone and not on what
    // follows it in the page.
    char c1 = len > 1 ? p[1] : 0;
    char c2 = len > 2 ? p[2] : 0;
    switch (c) {
        case '+':
            if (c1 == '+') return kOpIncrement;
            if (c1 == '=') return kOpPlusAssign;
            return kOpPlus;
        case '-':
            if (c1 == '-') return kOpDecrement;
            if (c1 == '=') return kOpMinusAssign;
            if (c1 == '>') return kOpMember;
            return kOpMinus;
        case '*':
            return c1 == '=' ? kOpMultiplyAssign : kOpMultiply;
        case '/':
            return c1 == '=' ? kOpDivideAssign : kOpDivide;
        case '%':
            return c1 == '=' ? kOpModuloAssign : kOpModulo;
        case '=':
            if (c1 == '=') return (len == 3 && c2 == '=') ? kOpStrictEquals : kOpEquals;
            return kOpAssign;
        case '<':
            return c1 == '=' ? kOpLessEq : kOpLess;
        case '>':
            if (c1 == '=') return kOpGreaterEq;
            if (c1 == '>') return kOpContains;
            return kOpGreater;
        case '!':
            if (c1 == '=') return (len == 3 && c2 == '=') ? kOpStrictNotEquals : kOpNotEquals;
            if (c1 == '>' && len == 3 && c2 == '>') return kOpNotContains;
            return kOpNot;
        case '&':
            return c1 == '&' ? kOpAnd : kOpCascade;
        case '|':
            return c1 == '|' ? kOpOr : kOpNone;
        case '$':
            return kOpPageVar;
        case '#':
            return kOpLocalVar;
        case '@':
            return kOpReference;
        case '\\':
            return kOpBackslash;
        case ':':
            return c1 == '=' ? kOpAssignProduct : kOpNone;
        default:
            return kOpNone;
    }
}

PStandardLevelTwoGenerator::PStandardLevelTwoGenerator(PToken& body) {
    Reset(body);
}

void PStandardLevelTwoGenerator::Reset(PToken& body) {
    // Assigned before SkipWhite runs, which takes the text and the body's end from fCursor.
    fCursor = body;
    fSaved = body;
    fStatementStart = true;
    fCursor.start = SkipWhite(fCursor.start);
}

void PStandardLevelTwoGenerator::Reset() {
    fCursor = fSaved;
    fCursor.start = SkipWhite(fCursor.start);
}

inline int PStandardLevelTwoGenerator::SkipWhite(int pos) const {
    while (pos < fCursor.end && IsWhite(static_cast<unsigned char>(fCursor.text[pos]))) ++pos;
    return pos;
}

bool PStandardLevelTwoGenerator::HasMore() {
    // Trailing white space is already skipped, but a trailing comment is not: this then holds and
    // GetNext answers kL2End.
    return fCursor.start < fCursor.end;
}

// One token from `pos` (inside the body, after white space), which moves past it and the white space
// after it; comments are skipped first and may leave nothing (the kL2End token).
[[gnu::always_inline]] inline PToken PStandardLevelTwoGenerator::Lex(int& pos, bool& statementStart) const {
    char const* text = fCursor.text;
    int const bodyEnd = fCursor.end;
    // Lookahead gives 0 from the body's end on, so page bytes behind the body cannot lengthen its
    // last operator.
    auto byteAt = [&](int at) -> unsigned char {
        return at < bodyEnd ? static_cast<unsigned char>(text[at]) : 0;
    };

    for (;;) {
        PToken tok{text, pos, pos, kL2End, 0};
        if (pos >= bodyEnd) return tok;
        int const s = pos;
        unsigned char const c = static_cast<unsigned char>(text[s]), c1 = byteAt(s + 1);
        int len = 1;
        int type = kL2Operator;
        bool plain = false;

        switch (c) {
            case '!': {
                unsigned char const c2 = byteAt(s + 2);
                if (c1 == '=')
                    len = c2 == '=' ? 3 : 2;
                else if (c1 == '>' && c2 == '>')
                    len = 3;
                break;
            }
            case '#':
            case '$':
            case '@':
            case '\\':
                break;
            case '%':
            case '<':
                len = c1 == '=' ? 2 : 1;
                break;
            case '&':
                len = c1 == '&' ? 2 : 1;
                break;
            case '|':
                if (c1 == '|')
                    len = 2;
                else if (statementStart)
                    plain = true;
                else
                    len = c1 == '=' ? 2 : 1;
                break;
            case '/':
                if (c1 == '/' || c1 == '*') {
                    // Comments end inside the body, or the statement is unterminated.
                    int at = s + 2;
                    bool closed = false;
                    if (c1 == '/') {
                        while (at < bodyEnd && text[at] && text[at] != '\r' && text[at] != '\n') ++at;
                        // Only a CR or LF inside the body closes a line comment; reaching the
                        // body's end or a NUL leads to the throw below. One byte is consumed here,
                        // and the LF of a CR LF pair goes as white space.
                        closed = at < bodyEnd && text[at];
                        if (closed) ++at;
                    } else {
                        while (at + 1 < bodyEnd && text[at] && !(text[at] == '*' && text[at + 1] == '/'))
                            ++at;
                        closed = at + 1 < bodyEnd && text[at] == '*' && text[at + 1] == '/';
                        if (closed) at += 2;
                    }
                    if (!closed) {
                        tok.end = bodyEnd;
                        OrvikPage::TagSyntaxException::Throw(nullptr, "THIS IS BAD", tok, 1);
                    }
                    pos = SkipWhite(at);
                    continue;
                }
                // At the start of a statement "/if" becomes one name, slash included; in "a/b" the
                // slash is an operator between two names.
                if (statementStart)
                    plain = true;
                else
                    len = c1 == '=' ? 2 : 1;
                break;
            case '(':
                type = kL2OpenParen;
                break;
            case ')':
                type = kL2CloseParen;
                break;
            case ',':
                type = kL2Comma;
                break;
            case '{':
                type = kL2OpenBrace;
                break;
            case '}':
                type = kL2CloseBrace;
                break;
            case '*':
                len = (c1 == '>' || c1 == '=') ? 2 : 1;
                break;
            case '+':
                len = (c1 == '>' || c1 == '+' || c1 == '=') ? 2 : 1;
                break;
            case '>':
                len = (c1 == '=' || c1 == '>') ? 2 : 1;
                break;
            case '-':
                // A '-' begins a word only directly before a letter: "a-b" gives the name "a" and
                // the literal "-b", while "a - b" and "a-5" give an operator between two names.
                if (c1 == '-' || c1 == '=' || c1 == '>')
                    len = 2;
                else if (std::isalpha(c1))
                    plain = true;
                break;
            case ':':
                if (c1 == '=')
                    len = 2;
                else
                    type = kL2Colon;
                break;
            case ';':
                type = kL2Semicolon;
                break;
            case '=':
                if (c1 == '=')
                    len = byteAt(s + 2) == '=' ? 3 : 2;
                else
                    type = kL2Equals;
                break;
            default:
                // Letters, digits, quotes and all bytes without a case arrive here, even a NUL
                // inside the body. PlainText takes at least one byte, so the loop over a body
                // always moves on.
                plain = true;
                break;
        }

        int next;
        if (plain) {
            next = PlainText(tok);
        } else {
            tok.end = next = s + len;
            tok.type = type;
        }
        statementStart = tok.type == kL2Semicolon;
        // The clamp matters when an opening quote is the body's last byte: with the quote at 19
        // and the body ending at 20, PlainText answers 21.
        pos = SkipWhite(next < bodyEnd ? next : bodyEnd);
        // Words come trimmed from PlainText; operators and punctuation hold no white space.
        return tok;
    }
}

PToken PStandardLevelTwoGenerator::GetNext() {
    // Lex works on a copy, so when it throws, the cursor stays where it was.
    int pos = fCursor.start;
    PToken tok = Lex(pos, fStatementStart);
    fCursor.start = pos;
    return tok;
}

void PStandardLevelTwoGenerator::AppendAll(std::vector<PToken>& out) {
    std::size_t const before = out.size();
    int pos = fCursor.start;
    bool statementStart = fStatementStart;
    while (pos < fCursor.end) out.push_back(Lex(pos, statementStart));
    // Written back only after the whole body. If Lex throws, the cursor and flag are unchanged,
    // though out keeps the tokens appended so far.
    fCursor.start = pos;
    fStatementStart = statementStart;
    // Only comments: nothing, as when GetNext's first token is the end.
    if (out.size() == before + 1 && out.back().type == kL2End) out.pop_back();
}

// `tok` starts on the word's or literal's first byte; answers where the next token may start.
[[gnu::always_inline]] inline int PStandardLevelTwoGenerator::PlainText(PToken& tok) const {
    char const* text = fCursor.text;
    int const bodyEnd = fCursor.end;
    int const s = tok.start;
    unsigned char const open = static_cast<unsigned char>(text[s]);
    if (IsQuote(open, 0)) {
        int pos = s + 1;
        while (pos < bodyEnd && text[pos]) {
            unsigned char c = static_cast<unsigned char>(text[pos]);
            // A backslash takes the next byte with it, so an escaped quote does not close the
            // literal; both bytes stay in the token undecoded. As the body's last byte it carries
            // pos past the end, and the literal counts as unterminated.
            if (c == '\\') {
                pos += 2;
                continue;
            }
            if (IsQuote(c, open)) break;
            ++pos;
        }
        // The token covers what lies between the quotes, white space included. Since a word such
        // as "-b" is a kL2Literal too, extra is what tells the two apart.
        tok.start = s + 1;
        tok.extra = 1;  // written between quotes
        if (pos < bodyEnd && text[pos]) {
            tok.end = pos;
        } else {
            // Unterminated: the literal takes the body up to its last byte.
            int end = bodyEnd - 1;
            // With the quote at 12 and the body ending at 20, the token runs from 13 to 19 and
            // scanning resumes at 20. Falling back to tok.start keeps the end from preceding the
            // start when nothing follows the quote.
            tok.end = end > tok.start ? end : tok.start;
        }
        tok.type = kL2Literal;
        return tok.end + 1;  // after the closing quote
    }
    // The first byte is taken untested, so a leading '-', '/' or '|', which would end a word
    // further on, stays part of this one.
    int pos = s + 1;
    while (pos < bodyEnd && !EndsWord(static_cast<unsigned char>(text[pos]))) ++pos;
    // Lex arrives with white space skipped, so the first byte is not white and trimming leaves at
    // least that byte. The untrimmed pos is returned, which saves passing over the same white
    // space again.
    int end = pos;
    while (end > s && IsWhite(static_cast<unsigned char>(text[end - 1]))) --end;
    tok.end = end;
    tok.type = open == '-' ? kL2Literal : kL2Name;
    return pos;
}

}  // namespace orvik

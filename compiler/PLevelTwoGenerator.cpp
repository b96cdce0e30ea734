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
    fCursor = body;
    fSaved = body;
    fStatementStart = true;
    SkipWhite();
}

void PStandardLevelTwoGenerator::Reset() {
    fCursor = fSaved;
    SkipWhite();
}

inline void PStandardLevelTwoGenerator::SkipWhite() {
    while (fCursor.start < fCursor.end && IsWhite(static_cast<unsigned char>(fCursor.text[fCursor.start])))
        ++fCursor.start;
}

bool PStandardLevelTwoGenerator::HasMore() {
    return fCursor.start < fCursor.end;
}

PToken PStandardLevelTwoGenerator::GetNext() {
    char const* text = fCursor.text;
    int const bodyEnd = fCursor.end;
    auto byteAt = [&](int pos) -> unsigned char {
        return pos < bodyEnd ? static_cast<unsigned char>(text[pos]) : 0;
    };

    for (;;) {
        PToken tok = fCursor;
        tok.end = tok.start;
        tok.extra = 0;
        if (fCursor.start >= bodyEnd) {
            tok.type = kL2End;
            return tok;
        }
        int s = fCursor.start;
        unsigned char c = byteAt(s), c1 = byteAt(s + 1), c2 = byteAt(s + 2);
        int len = 0;
        int type = kL2Operator;
        bool plain = false;

        switch (c) {
            case '!':
                if (c1 == '=')
                    len = c2 == '=' ? 3 : 2;
                else if (c1 == '>' && c2 == '>')
                    len = 3;
                else
                    len = 1;
                break;
            case '#':
            case '$':
            case '@':
            case '\\':
                len = 1;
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
                else if (fStatementStart)
                    plain = true;
                else
                    len = c1 == '=' ? 2 : 1;
                break;
            case '/':
                if (c1 == '/' || c1 == '*') {
                    // Comments end inside the body, or the statement is unterminated.
                    int pos = s + 2;
                    bool closed = false;
                    if (c1 == '/') {
                        while (pos < bodyEnd && text[pos] && text[pos] != '\r' && text[pos] != '\n') ++pos;
                        closed = pos < bodyEnd && text[pos];
                        if (closed) ++pos;
                    } else {
                        while (pos + 1 < bodyEnd && text[pos] && !(text[pos] == '*' && text[pos + 1] == '/'))
                            ++pos;
                        closed = pos + 1 < bodyEnd && text[pos] == '*' && text[pos + 1] == '/';
                        if (closed) pos += 2;
                    }
                    if (!closed) {
                        tok.end = bodyEnd;
                        OrvikPage::TagSyntaxException::Throw(nullptr, "THIS IS BAD", tok, 1);
                    }
                    fCursor.start = pos;
                    SkipWhite();
                    continue;
                }
                if (fStatementStart)
                    plain = true;
                else
                    len = c1 == '=' ? 2 : 1;
                break;
            case '(':
                len = 1, type = kL2OpenParen;
                break;
            case ')':
                len = 1, type = kL2CloseParen;
                break;
            case ',':
                len = 1, type = kL2Comma;
                break;
            case '{':
                len = 1, type = kL2OpenBrace;
                break;
            case '}':
                len = 1, type = kL2CloseBrace;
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
                if (c1 == '-' || c1 == '=' || c1 == '>')
                    len = 2;
                else if (std::isalpha(c1))
                    plain = true;
                else
                    len = 1;
                break;
            case ':':
                if (c1 == '=')
                    len = 2;
                else
                    len = 1, type = kL2Colon;
                break;
            case ';':
                len = 1, type = kL2Semicolon;
                break;
            case '=':
                if (c1 == '=')
                    len = c2 == '=' ? 3 : 2;
                else
                    len = 1, type = kL2Equals;
                break;
            default:
                plain = true;
                break;
        }

        if (plain) {
            tok = HandlePlainText(tok);
        } else {
            tok.end = s + len;
            tok.type = type;
        }
        fStatementStart = (tok.type == kL2Semicolon);
        bool quoted = tok.type == kL2Literal && tok.start > s;
        int next = tok.end + (quoted ? 1 : 0);
        fCursor.start = next < bodyEnd ? next : bodyEnd;
        SkipWhite();
        // Words come trimmed from HandlePlainText; operators and punctuation hold no white space.
        return tok;
    }
}

PToken PStandardLevelTwoGenerator::HandlePlainText(PToken tok) {
    char const* text = fCursor.text;
    int const bodyEnd = fCursor.end;
    int s = tok.start;
    unsigned char open = static_cast<unsigned char>(text[s]);
    if (IsQuote(open, 0)) {
        int pos = s + 1;
        while (pos < bodyEnd && text[pos]) {
            unsigned char c = static_cast<unsigned char>(text[pos]);
            if (c == '\\') {
                pos += 2;
                continue;
            }
            if (IsQuote(c, open)) break;
            ++pos;
        }
        tok.start = s + 1;
        tok.extra = 1;  // written between quotes
        if (pos < bodyEnd && text[pos]) {
            tok.end = pos;
        } else {
            // Unterminated: the literal takes the body up to its last byte.
            int end = bodyEnd - 1;
            tok.end = end > tok.start ? end : tok.start;
        }
        tok.type = kL2Literal;
        return tok;
    }
    int pos = s + 1;
    while (pos < bodyEnd && !EndsWord(static_cast<unsigned char>(text[pos]))) ++pos;
    tok.end = pos;
    while (tok.end > tok.start && IsWhite(static_cast<unsigned char>(text[tok.end - 1]))) --tok.end;
    tok.type = text[s] == '-' ? kL2Literal : kL2Name;
    return tok;
}

}  // namespace orvik

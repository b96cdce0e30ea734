#include "compiler/PTokenHandlers.h"

#include "compiler/OrvikPage.h"
#include "compiler/PLevelTwoGenerator.h"

namespace orvik {

namespace {

inline unsigned char At(char const* text, int pos) {
    return static_cast<unsigned char>(text[pos]);
}
inline bool IsWhite(unsigned char c) {
    return c >= 1 && c <= 32;
}
inline unsigned char Fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// The text after a '/' equals `name` over the token's remaining length.
bool SlashNameEquals(PToken const& token, char const* name) {
    if (token.Length() < 1 || token.text[token.start] != '/' || !name) return false;
    return isostrnicmp(token.text + token.start + 1, name, token.Length() - 1) == 0;
}

}  // namespace

bool IsQuote(unsigned char c, unsigned char open) {
    if (open == 0) return c == '"' || c == '\'' || c == 0xD2 || c == 0xD3;
    if (open == 0xD2) return c == 0xD3;
    return c == open;
}

bool IsTerm(char const*& p, int& pos, unsigned char open) {
    bool escaped = false;
    if (*p == '\\') {
        ++p;
        ++pos;
        escaped = true;
    }
    return !escaped && IsQuote(static_cast<unsigned char>(*p), open);
}

int isostrnicmp(char const* a, char const* b, int n) {
    for (int i = 0; i < n; ++i) {
        unsigned char ca = Fold(static_cast<unsigned char>(a[i]));
        unsigned char cb = Fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

int SkipWhiteSpace(char const* text, int pos) {
    while (IsWhite(At(text, pos))) ++pos;
    return pos;
}

int SkipQuotedString(char const* text, int pos) {
    unsigned char open = At(text, pos);
    ++pos;
    for (;;) {
        unsigned char c = At(text, pos);
        if (c == 0) return pos;
        if (c == '\\') {
            ++pos;
            if (At(text, pos) == 0) return pos;
            ++pos;
            continue;
        }
        ++pos;
        if (IsQuote(c, open)) return pos;
    }
}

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
            pos = SkipQuotedString(text, pos);
        } else {
            ++pos;
        }
    }
}

PLexingTokenHandler::PLexingTokenHandler() = default;
PLexingTokenHandler::~PLexingTokenHandler() = default;

PTokenGenerator* PLexingTokenHandler::GetNextLevelGenerator(PToken& body) {
    if (!fLexer)
        fLexer = std::make_unique<PStandardLevelTwoGenerator>(body);
    else
        fLexer->Reset(body);
    return fLexer.get();
}

// Script block ------------------------------------------------------------------------------------

bool PScriptBlockTokenHandler::HandleToken(PToken& token) {
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {  // a statement
            int pos = token.start;
            for (;;) {
                unsigned char c = At(text, pos);
                if (c == 0 || c == ';') break;
                if (IsQuote(c, 0)) {
                    pos = SkipQuotedString(text, pos);
                } else if (isostrnicmp(text + pos, kScriptBlockStop, kEndLen) == 0) {
                    break;
                } else if (c == '{') {
                    ++pos;
                    MovePastBlock(text, pos);
                } else if (c == '/' && At(text, pos + 1) == '/') {
                    pos += 2;
                    while (At(text, pos) && At(text, pos) != '\r' && At(text, pos) != '\n') ++pos;
                    if (At(text, pos) == 0) {
                        token.end = pos;
                        token.type = kPTokenBody;
                        return false;
                    }
                    pos = SkipWhiteSpace(text, pos);
                } else if (c == '/' && At(text, pos + 1) == '*') {
                    pos += 2;
                    while (At(text, pos) && !(At(text, pos) == '*' && At(text, pos + 1) == '/')) ++pos;
                    if (At(text, pos) == 0) {
                        token.end = pos;
                        token.type = kPTokenBody;
                        return false;
                    }
                    pos = SkipWhiteSpace(text, pos + 2);
                } else {
                    ++pos;
                }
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
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {  // a statement
            int pos = token.start;
            for (;;) {
                unsigned char c = At(text, pos);
                if (c == 0 || c == ';' || c == ']') break;
                if (IsQuote(c, 0)) {
                    pos = SkipQuotedString(text, pos);
                } else if (c == '{') {
                    ++pos;
                    MovePastBlock(text, pos);
                } else if (c == '/' && At(text, pos + 1) == '/') {
                    pos += 2;
                    while (At(text, pos) && At(text, pos) != '\r' && At(text, pos) != '\n') ++pos;
                    if (At(text, pos) == 0) {
                        token.end = pos;
                        OrvikPage::TagSyntaxException::Throw(nullptr, "Unterminated // comment", token, 1);
                    }
                    pos = SkipWhiteSpace(text, pos);
                    token.start = pos;  // the statement starts after the comment
                } else if (c == '/' && At(text, pos + 1) == '*') {
                    pos += 2;
                    while (At(text, pos) && !(At(text, pos) == '*' && At(text, pos + 1) == '/')) ++pos;
                    if (At(text, pos) == 0) {
                        token.end = pos;
                        OrvikPage::TagSyntaxException::Throw(nullptr, "Unterminated /* comment", token, 1);
                    }
                    pos = SkipWhiteSpace(text, pos + 2);
                    token.start = pos;
                } else {
                    ++pos;
                }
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
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {  // the quoted expression
            int pos = token.start;
            token.end = pos;
            if (At(text, pos) == 0 || pos == 0) return false;  // no quote was found
            unsigned char open = At(text, pos - 1);
            char const* p = text + pos;
            while (*p) {
                if (IsTerm(p, pos, open)) break;
                if (*p == 0) break;  // a backslash right before the end of the text
                ++p;
                ++pos;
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
    return token.Length() > 0 && token.text[token.start] == '/';
}

// Markup end tag ---------------------------------------------------------------------------------------

bool PODMLTagEndTokenHandler::HandleToken(PToken& token) {
    char const* text = token.text;
    switch (token.type) {
        case kPTokenOpener: {
            int pos = token.start;
            while (At(text, pos) && At(text, pos) != '>') ++pos;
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
    token.start += 11;
    int pos = token.start;
    while (At(text, pos) && isostrnicmp(text + pos, kNoProcessEnd, 12) != 0) ++pos;
    token.end = pos;
    token.type = kPTokenText;
    return true;
}

bool PNoProcessEndTokenHandler::HandleToken(PToken& token) {
    token.start += 12;
    token.end = token.start;
    token.type = kPTokenText;
    return true;
}

bool PCommentTokenHandler::HandleToken(PToken& token) {
    char const* text = token.text;
    int pos = token.start + 4;
    while (At(text, pos) && isostrnicmp(text + pos, kCommentEnd, 3) != 0) ++pos;
    if (At(text, pos)) pos += 3;
    token.end = pos;
    token.type = kPTokenText;
    return true;
}

}  // namespace orvik

// Building the text of a syntax error: what was expected, what was found, and where.
#include <string>

#include "compiler/OrvikPage.h"

namespace orvik {

namespace {

char const* const kExpectedTexts[] = {
    "end of tag",
    "a tag name",
    "a literal value",
    "a comma or end of tag",
    "a colon",
    "a = (value start)",
    "opening parenthesis",
    "closing parenthesis",
    "opening curly bracket",
    "closing curly bracket",
};

// Long tokens are quoted by their first bytes only.
constexpr int kQuoteWhole = 26;
constexpr int kQuoteShort = 12;

std::string MakeDetail(PToken const& token, int expected) {
    std::string detail = "Expected: ";
    detail += OrvikPage::ExpectedText(expected);
    detail += " but got: \"";
    int len = token.Length();
    if (token.text && len > 0) {
        if (len >= kQuoteWhole) {
            detail.append(token.text + token.start, kQuoteShort);
            detail += "...";
        } else {
            detail.append(token.text + token.start, len);
        }
    }
    detail += "\".";
    return detail;
}

}  // namespace

std::string OrvikPage::ExpectedText(int expected) {
    if (expected >= 0 && expected <= 9) return kExpectedTexts[expected];
    // Callers that expected some other token type pass its value; it is shown as a byte.
    if (expected > 0 && expected < 256) return std::string(1, static_cast<char>(expected));
    return std::string();
}

void OrvikPage::GetLineAndPosition(char const* text, unsigned n, unsigned* line, unsigned* position) {
    unsigned l = 1, p = 0;
    if (text) {
        for (unsigned i = 0; i < n && text[i]; ++i) {
            if (text[i] == '\r' || text[i] == '\n') {
                ++l;
                p = 0;
                if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
            }
            ++p;
        }
    }
    if (line) *line = l;
    if (position) *position = p;
}

std::string OrvikPage::TagSyntaxException::FormatMessage(std::string const& detail, char const* name,
                                                         unsigned line, unsigned position) {
    std::string message = detail;
    message += "\r\n";
    if (name && *name) {
        message += " at: ";
        message += name;
    } else {
        message += " No file name given.";
    }
    message += " on line ";
    message += std::to_string(line);
    message += " at position ";
    message += std::to_string(position);
    message += ".";
    return message;
}

OrvikPage::TagSyntaxException::Parts OrvikPage::TagSyntaxException::Build(char const* name,
                                                                          PToken const& token, int expected) {
    Parts parts;
    parts.detail = MakeDetail(token, expected);
    GetLineAndPosition(token.text, token.start > 0 ? static_cast<unsigned>(token.start) : 0, &parts.line,
                       &parts.position);
    parts.message = FormatMessage(parts.detail, name, parts.line, parts.position);
    return parts;
}

OrvikPage::TagSyntaxException::TagSyntaxException(SessionInfo*, char const* name, PToken const& token,
                                                  int expected)
    : TagSyntaxException(Build(name, token, expected)) {}

OrvikPage::TagSyntaxException::TagSyntaxException(Parts const& parts)
    : osException(parts.message.c_str(), kErrSyntax),
      fDetail(parts.detail),
      fLine(parts.line),
      fPosition(parts.position) {}

void OrvikPage::TagSyntaxException::Throw(SessionInfo* session, char const* name, PToken const& token,
                                          int expected) {
    throw TagSyntaxException(session, name, token, expected);
}

}  // namespace orvik

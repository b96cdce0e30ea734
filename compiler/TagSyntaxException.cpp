// Building the text of a syntax error: what was expected, what was found, and where.
#include <algorithm>
#include <string>
#include <vector>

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
    if (expected == kExpectComma) return "a comma";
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

// Lines of one text counted once: a cursor that moves forward with the errors, and a mark every few
// kilobytes for an error that lies behind it. Every state kept is one that a count from byte 0 passes
// through whatever its bound, so a count resumed from it gives what a count from 0 gives.
class OrvikPage::TagSyntaxException::LineCounter {
public:
    explicit LineCounter(char const* text) : fText(text) { fMarks.push_back(fCursor); }

    char const* Text() const { return fText; }

    void Find(unsigned n, unsigned* line, unsigned* position) {
        State at;
        if (n >= fCursor.i) {
            at = Run(fCursor, n, true);
        } else {
            auto mark = std::upper_bound(fMarks.begin(), fMarks.end(), n,
                                         [](unsigned v, State const& m) { return v < m.i; });
            at = Run(*std::prev(mark), n, false);
        }
        *line = at.line;
        *position = at.position;
    }

private:
    struct State {
        unsigned i = 0, line = 1, position = 0;
    };
    static constexpr unsigned kMarkEvery = 4096;

    // The count of GetLineAndPosition from `from` up to `n`. With `advance`, the cursor moves to the
    // last state reached that a longer count also reaches, and marks are left on the way.
    State Run(State from, unsigned n, bool advance) {
        State s = from, safe = from;
        for (;;) {
            if (advance && s.i >= fMarks.back().i + kMarkEvery && s.i < n) fMarks.push_back(s);
            safe = s;
            if (!(s.i < n && fText[s.i])) break;
            unsigned const at = s.i;
            char c = fText[at];
            if (c == '\r' || c == '\n') {
                ++s.line;
                s.position = 0;
                if (c == '\r' && s.i + 1 < n && fText[s.i + 1] == '\n') ++s.i;
            }
            ++s.position;
            ++s.i;
            // A CR whose LF lies just past the bound is counted alone here but with its LF by any
            // longer count: the state before it is the one to keep.
            if (c == '\r' && at + 1 == n && fText[n] == '\n') {
                if (advance) fCursor = safe;
                return s;
            }
        }
        if (advance) fCursor = safe;
        return s;
    }

    char const* fText;
    State fCursor;
    std::vector<State> fMarks;  // ascending
};

namespace {
thread_local OrvikPage::TagSyntaxException::LineCounter* tLines = nullptr;
}  // namespace

OrvikPage::TagSyntaxException::CountLinesOf::CountLinesOf(char const* text)
    : fCounter(text ? std::make_unique<LineCounter>(text) : nullptr), fOuter(tLines) {
    if (fCounter) tLines = fCounter.get();
}

OrvikPage::TagSyntaxException::CountLinesOf::~CountLinesOf() {
    tLines = fOuter;
}

void OrvikPage::TagSyntaxException::FindLineAndPosition(char const* text, unsigned n, unsigned* line,
                                                        unsigned* position) {
    if (tLines && text && text == tLines->Text()) {
        unsigned l, p;
        tLines->Find(n, &l, &p);
        if (line) *line = l;
        if (position) *position = p;
        return;
    }
    GetLineAndPosition(text, n, line, position);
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
    FindLineAndPosition(token.text, token.start > 0 ? static_cast<unsigned>(token.start) : 0, &parts.line,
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

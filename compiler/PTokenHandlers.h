// The seven constructs of page text and the scanning routines they share. Every scan stops at the
// NUL that ends the page text.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compiler/PToken.h"

namespace orvik {

class PStandardLevelTwoGenerator;

inline constexpr char kScriptBlockStart[] = "<?orvikscript";
inline constexpr char kScriptBlockStop[] = "?>";
inline constexpr int kLen = sizeof(kScriptBlockStart) - 1;
inline constexpr int kEndLen = sizeof(kScriptBlockStop) - 1;
inline constexpr char kNoProcessBegin[] = "[noprocess]";
inline constexpr char kNoProcessEnd[] = "[/noprocess]";
inline constexpr char kBracketTagIdentifier[] = "[";
inline constexpr char kCommentBegin[] = "<!--";
inline constexpr char kCommentEnd[] = "-->";
inline constexpr char kODMLTagIdentifier[] = "<ODML";
inline constexpr char kODMLTagClose[] = "</ODML";

// With `open` 0: true for '"', '\'', 0xD2 and 0xD3 (the curly double quotes of Mac Roman).
// Otherwise true when `c` closes `open`: 0xD3 closes 0xD2, every other quote closes itself.
inline bool IsQuote(unsigned char c, unsigned char open) {
    if (open == 0) return c == '"' || c == '\'' || c == 0xD2 || c == 0xD3;
    if (open == 0xD2) return c == 0xD3;
    return c == open;
}
// Steps `p`/`pos` over one backslash; true when the byte then at `p` closes `open` and no backslash
// was stepped over.
bool IsTerm(char const*& p, int& pos, unsigned char open);
// `pos` right after a '{': moves past the matching '}' and answers true; false at the end of the text.
bool MovePastBlock(char const* text, int& pos);
// Compares at most `n` bytes, 'A'-'Z' folded on both sides; equal NULs end the comparison as equal.
inline int isostrnicmp(char const* a, char const* b, int n) {
    for (int i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z') ca += 32;
        if (cb >= 'A' && cb <= 'Z') cb += 32;
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}
// `pos` on an opening quote: the position after its closing quote, or of the text's NUL.
int SkipQuotedString(char const* text, int pos);
int SkipWhiteSpace(char const* text, int pos);

// Where the handlers' scans over one page text end, remembered by position and scanner state, so that
// no stretch of the text is scanned twice in the same state. A construct that finds no end makes the
// tokenizer go on one byte later; without this every later opener would scan to the end of the text
// again. Each function answers what the plain scan of the same name answers. One text, one thread.
class PScanMemo {
public:
    explicit PScanMemo(char const* text) : fText(text) {}
    char const* Text() const { return fText; }

    int SkipQuotedString(int pos);  // `pos` on the opening quote
    // From the first byte inside a quote opened by `open`: the position of its closing quote
    // (`closed` true) or of the text's NUL.
    int QuoteBody(int pos, unsigned char open, bool& closed);
    bool MovePastBlock(int& pos);  // `pos` right after the '{'
    int LineCommentEnd(int pos);   // the first CR, LF or NUL from `pos`
    int BlockCommentEnd(int pos);  // the first "*/" or NUL from `pos`
    int TagEnd(int pos);           // the first '>' or NUL from `pos`

    // A statement scan's result where a scan once was at statement level: where it stopped, how,
    // and the last restart after a comment on its way (-1: none; it applies to scans from before it).
    struct Stop {
        std::int32_t end = 0, kind = 0, restart = -1;
    };
    Stop const* Statement(int pos);
    // Positions a statement scan passes at statement level, then the result they all share.
    void Visit(int pos) { fVisited.push_back(pos); }
    void Resolve(Stop const& stop);

private:
    using Table = std::vector<std::int32_t>;  // 0: unknown; else the answer, encoded
    static std::int32_t& Slot(Table& table, int pos);
    template <typename Stops>
    int FirstFrom(Table& table, int pos, Stops stops);

    char const* fText;
    Table fQuote[3], fBlock, fLine, fComment, fTagEnd;
    std::vector<Stop> fStatement;
    std::vector<unsigned char> fStatementKnown;
    std::vector<int> fVisited, fQuotePending, fBlockPending;
    std::vector<std::size_t> fLevels;
};

// How a statement scan ended: at its terminator or the text's NUL, or in a comment that runs to the NUL.
enum : std::int32_t { kScanStopped = 0, kScanLineComment = 1, kScanBlockComment = 2 };
struct PStatementScan {
    std::int32_t end;    // where the scan stopped
    std::int32_t kind;   // kScan...
    std::int32_t start;  // the statement's start: after the last comment before `end`, if any
};
// The statement scans of the bracket and script-block constructs from `start`; `memo` (may be null)
// must be for `text`.
PStatementScan ScanBracketStatement(char const* text, int start, PScanMemo* memo);
PStatementScan ScanScriptStatement(char const* text, int start, PScanMemo* memo);

// Base of the handlers that hand their bodies to the level-two lexer, which they own.
class PLexingTokenHandler : public PTokenGenerator::TokenHandler {
public:
    PLexingTokenHandler();
    ~PLexingTokenHandler() override;
    PTokenGenerator* GetNextLevelGenerator(PToken& body) override;

    void ForgetScans() override { fMemo.reset(); }

protected:
    // The memo for `text` once a scan of this handler has run to the end of it, else null.
    PScanMemo* Memo(char const* text) const;
    // Starts remembering scans over `text` (after a scan found no end).
    PScanMemo* StartMemo(char const* text);

private:
    std::unique_ptr<PStandardLevelTwoGenerator> fLexer;
    std::unique_ptr<PScanMemo> fMemo;
};

// "<?orvikscript" statements separated by ';' up to "?>".
class PScriptBlockTokenHandler : public PLexingTokenHandler {
public:
    bool HandleToken(PToken& token) override;
    TokenHandler* Clone() const override { return new PScriptBlockTokenHandler; }
    char const* GetTagIdentifier() const override { return kScriptBlockStart; }
    bool IsParentEnd(PToken const& token, char const* name) const override;
    bool HasOption(int option) const override { return option == 0; }
};

// "[" statements separated by ';' up to "]".
class PBracketTokenHandler : public PLexingTokenHandler {
public:
    bool HandleToken(PToken& token) override;
    TokenHandler* Clone() const override { return new PBracketTokenHandler; }
    char const* GetTagIdentifier() const override { return kBracketTagIdentifier; }
    bool IsParentEnd(PToken const& token, char const* name) const override;
};

// "<ODML" ... a quoted expression ... the tag's closing byte.
class PODMLTagTokenHandler : public PLexingTokenHandler {
public:
    bool HandleToken(PToken& token) override;
    TokenHandler* Clone() const override { return new PODMLTagTokenHandler; }
    char const* GetTagIdentifier() const override { return kODMLTagIdentifier; }
    bool IsParentEnd(PToken const& token, char const* name) const override;
};

// "</ODML" ... ">": the body is the tag's name with its leading '/'.
class PODMLTagEndTokenHandler : public PLexingTokenHandler {
public:
    bool HandleToken(PToken& token) override;
    TokenHandler* Clone() const override { return new PODMLTagEndTokenHandler; }
    char const* GetTagIdentifier() const override { return kODMLTagClose; }
    bool IsParentEnd(PToken const& token, char const* name) const override;
};

// "[noprocess]": everything up to "[/noprocess]" is one text token.
class PNoProcessTokenHandler : public PTokenGenerator::TokenHandler {
public:
    bool HandleToken(PToken& token) override;
    PTokenGenerator* GetNextLevelGenerator(PToken&) override { return nullptr; }
    TokenHandler* Clone() const override { return new PNoProcessTokenHandler; }
    char const* GetTagIdentifier() const override { return kNoProcessBegin; }
};

// "[/noprocess]", paired or stray: an empty text token.
class PNoProcessEndTokenHandler : public PTokenGenerator::TokenHandler {
public:
    bool HandleToken(PToken& token) override;
    PTokenGenerator* GetNextLevelGenerator(PToken&) override { return nullptr; }
    TokenHandler* Clone() const override { return new PNoProcessEndTokenHandler; }
    char const* GetTagIdentifier() const override { return kNoProcessEnd; }
};

// "<!--" ... "-->": the whole comment, markers included, is page text.
class PCommentTokenHandler : public PTokenGenerator::TokenHandler {
public:
    bool HandleToken(PToken& token) override;
    PTokenGenerator* GetNextLevelGenerator(PToken&) override { return nullptr; }
    TokenHandler* Clone() const override { return new PCommentTokenHandler; }
    char const* GetTagIdentifier() const override { return kCommentBegin; }
};

}  // namespace orvik

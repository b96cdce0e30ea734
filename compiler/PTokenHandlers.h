// The seven constructs of page text and the scanning routines they share. Every scan stops at the
// NUL that ends the page text.
#pragma once

#include <memory>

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
bool IsQuote(unsigned char c, unsigned char open);
// Steps `p`/`pos` over one backslash; true when the byte then at `p` closes `open` and no backslash
// was stepped over.
bool IsTerm(char const*& p, int& pos, unsigned char open);
// `pos` right after a '{': moves past the matching '}' and answers true; false at the end of the text.
bool MovePastBlock(char const* text, int& pos);
// Compares at most `n` bytes, 'A'-'Z' folded on both sides; equal NULs end the comparison as equal.
int isostrnicmp(char const* a, char const* b, int n);
// `pos` on an opening quote: the position after its closing quote, or of the text's NUL.
int SkipQuotedString(char const* text, int pos);
int SkipWhiteSpace(char const* text, int pos);

// Base of the handlers that hand their bodies to the level-two lexer, which they own.
class PLexingTokenHandler : public PTokenGenerator::TokenHandler {
public:
    PLexingTokenHandler();
    ~PLexingTokenHandler() override;
    PTokenGenerator* GetNextLevelGenerator(PToken& body) override;

private:
    std::unique_ptr<PStandardLevelTwoGenerator> fLexer;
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

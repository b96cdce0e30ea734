// The level-two lexer: cuts the body of one construct (one statement) into names, literals,
// punctuation and operators. Tokens are offsets into the page text; nothing is allocated.
#pragma once

#include "compiler/PToken.h"

namespace orvik {

// Level-two token types.
enum Level2Type : std::int32_t {
    kL2End = 0,      // nothing more
    kL2Name = 1,     // name or other plain word
    kL2Literal = 2,  // text between quotes, or a word beginning with '-' and a letter
    kL2Comma = 3,
    kL2Colon = 4,
    kL2Equals = 5,
    kL2OpenParen = 6,
    kL2CloseParen = 7,
    kL2OpenBrace = 8,
    kL2CloseBrace = 9,
    kL2Operator = 10,
    kL2Semicolon = 11,
};

class PLevelTwoGenerator : public PTokenGenerator {
public:
    enum Level2Op : std::int32_t {
        kOpNone = 0,
        kOpPlus = 1,
        kOpMinus = 2,
        kOpDivide = 3,
        kOpMultiply = 4,
        kOpModulo = 5,
        kOpEquals = 6,
        kOpLess = 7,
        kOpGreater = 8,
        kOpLessEq = 9,
        kOpGreaterEq = 10,
        kOpNotEquals = 11,
        kOpAnd = 12,
        kOpOr = 13,
        kOpNot = 14,
        kOpContains = 15,
        kOpMember = 16,
        kOpAssign = 17,
        kOpPlusAssign = 18,
        kOpMinusAssign = 19,
        kOpMultiplyAssign = 20,
        kOpDivideAssign = 21,
        kOpModuloAssign = 22,
        kOpIncrement = 23,
        kOpPreIncrement = 24,
        kOpDecrement = 25,
        kOpPreDecrement = 26,
        kOpPageVar = 27,
        kOpLocalVar = 28,
        kOpUnaryPlus = 29,
        kOpUnaryMinus = 30,
        kOpReference = 31,
        kOpBackslash = 32,
        kOpStrictEquals = 33,
        kOpStrictNotEquals = 34,
        kOpNotContains = 35,
        kOpAssignProduct = 36,
        kOpCascade = 37,
    };

    using PTokenGenerator::Reset;
    virtual void Reset(PToken& body) = 0;

    // The operator code of a type-10 token's text; never one of the prefix or unary forms.
    static Level2Op GetOpType(PToken const& token);
};

// Single-threaded; owned by the level-one handler that hands it bodies. Every scan, comments
// included, stays inside the body.
class PStandardLevelTwoGenerator : public PLevelTwoGenerator {
public:
    explicit PStandardLevelTwoGenerator(PToken& body);

    bool HasMore() override;
    // Throws the syntax error "THIS IS BAD" for a comment that does not end inside the body. A literal
    // written between quotes has `extra` 1, every other token 0.
    PToken GetNext() override;
    void AppendAll(std::vector<PToken>& out) override;
    void Reset() override;
    void Reset(PToken& body) override;

private:
    int SkipWhite(int pos) const;
    PToken Lex(int& pos, bool& statementStart) const;
    int PlainText(PToken& token) const;

    PToken fCursor;  // start: next byte; end: end of the body
    PToken fSaved;
    bool fStatementStart = true;
};

}  // namespace orvik

// Tokens of the page tokenizer and the two interfaces every token source and construct handler
// implements. Tokens are small values: offsets into a page text they never own.
#pragma once

#include <cstdint>
#include <vector>

namespace orvik {

class PLevelOneGenerator;

struct PToken {
    // The whole source buffer, NUL-terminated; owned by whoever compiles it.
    char const* text = nullptr;
    std::int32_t start = 0;  // first byte
    std::int32_t end = 0;    // one past the last byte
    std::int32_t type = 0;   // level-one or level-two token type
    std::int32_t extra = 0;  // carried along, never read by the tokenizers

    std::int32_t Length() const { return end > start ? end - start : 0; }
    char const* Begin() const { return text + start; }
};

// Level-one token types.
enum : std::int32_t {
    kPTokenNone = 0,
    kPTokenText = 1,      // plain text, also a whole comment or unprocessed region
    kPTokenOpener = 2,    // opener of a construct, or the separator before a further statement
    kPTokenBody = 3,      // one statement, for the next-level lexer
    kPTokenCloser = 4,    // closer of a construct
    kPTokenFinished = 5,  // handed back as done; the next text token starts where it started
};

// A source of tokens. Single-threaded; lives for one compilation.
class PTokenGenerator {
public:
    // Knows one construct of the page syntax: its opening identifier, how far its pieces reach and
    // which lexer reads its body. All progress lives in the token passed in.
    class TokenHandler {
    public:
        TokenHandler() = default;
        TokenHandler(TokenHandler const&) = delete;
        TokenHandler& operator=(TokenHandler const&) = delete;
        virtual ~TokenHandler() = default;

        // Advances `token` to the construct's next piece; the incoming type says which piece is
        // wanted (0, 1 or 4: the opener; 2: a body; 3: the closer or a separator). False means the
        // construct is unterminated.
        virtual bool HandleToken(PToken& token) = 0;
        // The lexer for a body token, owned by the handler; null for constructs without a body language.
        virtual PTokenGenerator* GetNextLevelGenerator(PToken& body) = 0;
        // A new handler of the same class with no lexer yet; the caller owns it.
        virtual TokenHandler* Clone() const = 0;
        virtual char const* GetTagIdentifier() const = 0;
        virtual bool IsParentEnd(PToken const& token, char const* name) const;
        virtual bool HasOption(int option) const;
        // Drops what the handler remembers of the text it scanned; called when it starts on a text.
        virtual void ForgetScans() {}

        // Registers this handler with `generator`, which owns it from then on.
        void AddToGenerator(PLevelOneGenerator& generator);
    };

    PTokenGenerator() = default;
    PTokenGenerator(PTokenGenerator const&) = delete;
    PTokenGenerator& operator=(PTokenGenerator const&) = delete;
    virtual ~PTokenGenerator() = default;

    virtual bool HasMore() = 0;
    virtual PToken GetNext() = 0;
    // Appends the tokens GetNext hands out while HasMore holds; none when the first is already the
    // end (type 0). One call per body instead of two per token.
    virtual void AppendAll(std::vector<PToken>& out);
    virtual void Reset() = 0;
};

}  // namespace orvik

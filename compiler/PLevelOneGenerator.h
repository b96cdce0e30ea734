// The level-one tokenizer: cuts page text into plain text and the constructs embedded in it, handing
// each construct to the handler whose opening identifier matches there (ASCII letters without case).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/PToken.h"

namespace orvik {

// One per compilation, on the compiler's stack; single-threaded. Owns its handlers and lookup table.
class PLevelOneGenerator : public PTokenGenerator {
public:
    // An interleaved character matrix of all identifiers, built once after registration: row i,
    // column d holds character i of identifier d folded to lower case ('A'-'Z' only), 0 below its
    // last character; each row ends with a 0 column. Row 0 lists all first characters in
    // registration order, so the first registered match wins.
    class PTokenLookupTable {
    public:
        explicit PTokenLookupTable(std::vector<std::pair<std::string, TokenHandler*>> const& handlers);
        TokenHandler* GetTokenHandler(char const* p) const;

    private:
        int fColumns = 0;  // handlers + 1
        int fRows = 0;     // longest identifier + 1
        std::vector<unsigned char> fMatrix;
        std::vector<TokenHandler*> fHandlers;
    };

    explicit PLevelOneGenerator(PToken const& source);
    ~PLevelOneGenerator() override;

    // Takes ownership of `handler` (also when it throws). Prefixes ("[" of "[noprocess]") must come after the
    // longer form.
    void AddHandler(TokenHandler* handler);
    void InitTokenLookupTable();
    void DisposeTokenLookupTable();
    void DisposeAllHandlers();
    // Throws osException kErrAssertion once the lookup table exists.
    void RemoveHandlerMatching(char const* identifier);

    bool HasMore() override;
    PToken GetNext() override;
    void Reset() override;

    // The handler of the construct being read, or null.
    TokenHandler* CurrentHandler() const { return fHandler; }

private:
    PToken fSource;
    PToken fCurrent;
    TokenHandler* fHandler = nullptr;
    unsigned char fFirstChars[256] = {};
    std::vector<std::pair<std::string, TokenHandler*>> fHandlers;
    std::unique_ptr<PTokenLookupTable> fLookup;
};

}  // namespace orvik

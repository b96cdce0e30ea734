// The level-one tokenizer: cuts page text into plain text and the constructs embedded in it, handing
// each construct to the handler whose opening identifier matches there (ASCII letters without case).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compiler/PToken.h"

namespace orvik {

// One per compilation, on the compiler's stack; single-threaded. Owns its handlers; the lookup table is the
// thread's.
class PLevelOneGenerator : public PTokenGenerator {
public:
    // The identifiers of all handlers, built after registration and listed by their first byte
    // (ASCII letters folded to lower case) in registration order, so the first registered match wins.
    // It holds no handlers, so compilations with the same identifiers share it.
    class PTokenLookupTable {
    public:
        explicit PTokenLookupTable(std::vector<std::string> const& identifiers);
        // The position in the identifier list of the first one the text at p starts with, or -1.
        int FindEntry(char const* p) const {
            unsigned char const row = fRowOf[Fold(static_cast<unsigned char>(p[0]))];
            if (!row) return -1;
            if (fEntries.size() <= 64) {
                unsigned char const second = Fold(static_cast<unsigned char>(p[1]));
                if (unsigned char const sure = fSure[row - 1][second]) return sure - 1;
                std::uint64_t const mask = fCandidates[row - 1][second];
                if (!mask) return -1;
                // One candidate of three bytes or more: its third byte rejects most text ("</td>"
                // against "</odml"). The second byte matched one of an identifier, so p[1] is no NUL.
                if (!(mask & (mask - 1))) {
                    Entry const& only = fEntries[static_cast<std::size_t>(std::countr_zero(mask))];
                    if (only.id.size() > 2 &&
                        Fold(static_cast<unsigned char>(p[2])) != static_cast<unsigned char>(only.id[2]))
                        return -1;
                }
            }
            return Search(p);
        }

    private:
        struct Entry {
            std::string id;  // ASCII letters folded to lower case
        };
        std::vector<Entry> fEntries;     // in the order added
        std::vector<int> fByFirst[256];  // entries by the folded first byte of their identifier
        // Per folded first byte with entries (row + 1; 0: none) and folded second byte, the entries
        // that can match there as bits by their order (when there are at most 64): most bytes that
        // start an identifier in page text start none.
        unsigned char fRowOf[256] = {};
        std::vector<std::array<std::uint64_t, 256>> fCandidates;
        // Where the first candidate is decided by those two bytes (an identifier of one or two), its
        // entry + 1.
        std::vector<std::array<unsigned char, 256>> fSure;
        int Search(char const* p) const;
        bool Matches(std::size_t entry, char const* p) const;
        static unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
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
    bool StartsConstruct(char const* text, int at);
    int FindConstruct(char const* text, int pos, int end);
    // fCurrent, read field by field. A handler has just stored some of its four-byte fields: a wider
    // load over two of them (as a whole copy or merged loads make) cannot take them from the
    // processor's store buffer and waits for the stores to reach the cache. The fences keep the
    // compiler from merging the loads.
    PToken Answer() const {
        char const* const text = fCurrent.text;
        std::int32_t const start = fCurrent.start;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::int32_t const end = fCurrent.end;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::int32_t const type = fCurrent.type;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return PToken{text, start, end, type, fCurrent.extra};
    }

    PToken fSource;
    PToken fCurrent;
    TokenHandler* fHandler = nullptr;
    bool fScanStops[256] = {};  // first bytes of identifiers that the text scan probes
    // The same bytes as a list when they are at most four (the usual two: '<' and '['), for the
    // text scan's sixteen-byte steps.
    // Each byte sixteen times; rows past the count repeat the last byte.
    alignas(16) unsigned char fStopBytes[4][16] = {};
    int fStopCount = 0;
    std::vector<std::pair<std::string, TokenHandler*>> fHandlers;
    // Made without handlers and shared by the compilations of a thread whose identifiers are the
    // same; fByEntry gives this generator's handler of each entry.
    std::shared_ptr<PTokenLookupTable const> fLookup;
    std::vector<TokenHandler*> fByEntry;
};

}  // namespace orvik

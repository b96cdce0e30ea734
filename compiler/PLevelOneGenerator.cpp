/*
 * Walks a page text from front to back, handing out plain text up to the next registered
 * identifier and then the pieces its handler cuts there. Handlers are added first and
 * InitTokenLookupTable comes next: without the table no construct is recognised and the text comes
 * out whole. Between calls the position lives in fCurrent and fHandler; a scan that stops at a
 * construct leaves its handler in fHandler, and the following GetNext asks that handler for the
 * opener. Candidate positions are filtered in stages, from stop bytes through two-byte masks to a
 * full comparison.
 */
#include "compiler/PLevelOneGenerator.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/osError.h"

namespace orvik {

namespace {

// Folds A to Z only, whatever the locale. It has to agree with PTokenLookupTable::Fold, because
// rows are filled with this one and FindEntry looks them up with that one.
inline unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

}  // namespace

void PTokenGenerator::AppendAll(std::vector<PToken>& out) {
    PToken const first = GetNext();
    if (first.type == kPTokenNone) return;
    out.push_back(first);
    while (HasMore()) out.push_back(GetNext());
}

bool PTokenGenerator::TokenHandler::IsParentEnd(PToken const&, char const*) const {
    return false;
}
bool PTokenGenerator::TokenHandler::HasOption(int) const {
    return false;
}
void PTokenGenerator::TokenHandler::AddToGenerator(PLevelOneGenerator& generator) {
    generator.AddHandler(this);
}

PLevelOneGenerator::PTokenLookupTable::PTokenLookupTable(std::vector<std::string> const& identifiers) {
    for (std::string const& id : identifiers) {
        // Stopping instead of skipping keeps each entry's number equal to its position in the
        // list, which InitTokenLookupTable relies on when it pairs entries with handlers.
        if (id.empty()) break;  // an empty identifier ends the table: none after it matches
        std::string folded(id);
        for (char& c : folded) c = static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
        unsigned char const first = static_cast<unsigned char>(folded[0]);
        std::size_t const e = fEntries.size();
        fByFirst[first].push_back(static_cast<int>(e));
        if (!fRowOf[first]) {
            fCandidates.emplace_back();
            fCandidates.back().fill(0);
            fRowOf[first] = static_cast<unsigned char>(fCandidates.size());
        }
        // Bit e stands for entry e, so the lowest set bit is the earliest registered candidate.
        // With more than 64 entries the masks are not read and Search walks fByFirst instead.
        if (e < 64) {
            auto& row = fCandidates[fRowOf[first] - 1];
            std::uint64_t const bit = std::uint64_t{1} << e;
            if (folded.size() == 1) {
                for (std::uint64_t& mask : row) mask |= bit;  // matches whatever follows
            } else {
                row[static_cast<unsigned char>(folded[1])] |= bit;
            }
        }
        fEntries.push_back({std::move(folded)});
    }
    for (std::size_t row = 0; row < fCandidates.size(); ++row) {
        fSure.emplace_back();
        fSure.back().fill(0);
        if (fEntries.size() > 64) continue;
        for (int second = 0; second < 256; ++second) {
            std::uint64_t const mask = fCandidates[row][static_cast<std::size_t>(second)];
            if (!mask) continue;
            Entry const& first = fEntries[static_cast<std::size_t>(std::countr_zero(mask))];
            // Such an identifier is settled by the first two bytes alone, so FindEntry can answer
            // without comparing. With "[noprocess]" as entry 0 and "[" as entry 1, "[n" has mask 3
            // and stays undecided, while "[x" has mask 2 and stores 2, which FindEntry returns as
            // 1.
            if (first.id.size() == 1 || (first.id.size() == 2 && second != 0))
                fSure.back()[static_cast<std::size_t>(second)] =
                    static_cast<unsigned char>(std::countr_zero(mask) + 1);
        }
    }
}

bool PLevelOneGenerator::PTokenLookupTable::Matches(std::size_t entry, char const* p) const {
    std::string const& id = fEntries[entry].id;
    // The row already proved the first byte, and identifiers were folded when stored, so only the
    // text is folded here.
    std::size_t i = 1;
    // A NUL in the text never matches, and stops us reading past the text's end.
    while (i < id.size() && p[i] != 0 &&
           FoldAscii(static_cast<unsigned char>(p[i])) == static_cast<unsigned char>(id[i]))
        ++i;
    return i == id.size();
}

int PLevelOneGenerator::PTokenLookupTable::Search(char const* p) const {
    // The first identifier, in the order the handlers were added, that the text starts with.
    unsigned char const first = FoldAscii(static_cast<unsigned char>(p[0]));
    unsigned char const row = fRowOf[first];
    if (!row) return -1;
    if (fEntries.size() > 64) {
        for (int e : fByFirst[first])
            if (Matches(static_cast<std::size_t>(e), p)) return e;
        return -1;
    }
    for (std::uint64_t mask = fCandidates[row - 1][FoldAscii(static_cast<unsigned char>(p[1]))]; mask;
         mask &= mask - 1) {
        std::size_t const e = static_cast<std::size_t>(std::countr_zero(mask));
        if (Matches(e, p)) return static_cast<int>(e);
    }
    return -1;
}

PLevelOneGenerator::PLevelOneGenerator(PToken const& source) : fSource(source) {
    fCurrent.text = source.text;
    fCurrent.start = source.start;
    fCurrent.end = source.start;
    fCurrent.type = kPTokenNone;
    fCurrent.extra = 0;
}

PLevelOneGenerator::~PLevelOneGenerator() {
    DisposeAllHandlers();
}

// An existing lookup table is not updated, so handlers have to be added before
// InitTokenLookupTable to be found.
void PLevelOneGenerator::AddHandler(TokenHandler* handler) {
    if (!handler) return;
    std::unique_ptr<TokenHandler> owned(handler);  // freed if it cannot be stored
    handler->ForgetScans();
    char const* id = handler->GetTagIdentifier();
    fHandlers.emplace_back(id ? id : "", handler);
    owned.release();
    if (id && id[0]) {
        unsigned char const c = static_cast<unsigned char>(id[0]);
        if (c > 32 && c < 128 && !fScanStops[c]) {
            fScanStops[c] = true;
            if (fStopCount >= 0 && fStopCount < 4) {
                // Filling all later rows keeps the four comparisons valid at any count: '<' first
                // fills rows 0 to 3, then '[' overwrites rows 1 to 3. A fifth distinct byte turns
                // the count to -1 for good, and the scan goes byte by byte.
                for (int row = fStopCount; row < 4; ++row)
                    std::memset(fStopBytes[row], c, sizeof fStopBytes[row]);
                ++fStopCount;
            } else {
                fStopCount = -1;  // too many for the wide scan
            }
        }
    }
}

void PLevelOneGenerator::InitTokenLookupTable() {
    if (fLookup) return;
    // Every compilation registers the same handlers: the table is made once per thread.
    thread_local std::shared_ptr<PTokenLookupTable const> tTable;
    thread_local std::vector<std::string> tIdentifiers;
    // Order matters as much as content, because entry numbers are positions in this list.
    bool same = tTable && tIdentifiers.size() == fHandlers.size();
    for (std::size_t i = 0; same && i < fHandlers.size(); ++i) same = tIdentifiers[i] == fHandlers[i].first;
    std::shared_ptr<PTokenLookupTable const> table = same ? tTable : nullptr;
    if (!table) {
        std::vector<std::string> names;
        for (auto const& h : fHandlers) names.push_back(h.first);
        // Built before the cached names and pointer change, so an exception here leaves the cache
        // consistent with its old table. Generators still using a replaced table keep it alive
        // through their shared_ptr.
        table = std::make_shared<PTokenLookupTable const>(names);
        tIdentifiers.swap(names);
        tTable = table;
    }
    std::vector<TokenHandler*> byEntry;
    for (auto const& h : fHandlers) byEntry.push_back(h.second);
    fByEntry.swap(byEntry);
    // Set last, since StartsConstruct takes a present table to mean that fByEntry is complete.
    fLookup = std::move(table);
}

void PLevelOneGenerator::DisposeTokenLookupTable() {
    fLookup.reset();
}

void PLevelOneGenerator::DisposeAllHandlers() {
    // Dropped first because fByEntry still points at the handlers about to be deleted; without a
    // table nothing reads it until it is rebuilt.
    fLookup.reset();
    fHandler = nullptr;
    for (auto& h : fHandlers) delete h.second;
    fHandlers.clear();
}

void PLevelOneGenerator::RemoveHandlerMatching(char const* identifier) {
    if (fLookup)
        throw osException(
            "PTokenGenerator::RemoveHandlerMatching - Can't remove a TokenHandler while the token lookup "
            "table is initialized.",
            kErrAssertion);
    if (!identifier) return;
    for (auto it = fHandlers.begin(); it != fHandlers.end(); ++it) {
        // The whole identifier is compared, not a prefix, and only the first match is removed. Its
        // scan stop stays set, which can only cause lookups that find nothing.
        if (strcasecmp(it->first.c_str(), identifier) == 0) {
            if (fHandler == it->second) fHandler = nullptr;
            delete it->second;
            fHandlers.erase(it);
            return;
        }
    }
}

bool PLevelOneGenerator::HasMore() {
    // Tests the start of the last token, not its end, so it still holds after a text token that
    // reaches the source's end. The next GetNext then gives an empty text token there, which ends
    // the sequence.
    return fCurrent.start < fSource.end;
}

void PLevelOneGenerator::Reset() {
    fCurrent.text = fSource.text;
    fCurrent.start = 0;
    fCurrent.end = 0;
    fHandler = nullptr;
    for (auto& h : fHandlers) h.second->ForgetScans();
}

// Whether a construct starts at `at`; fHandler is then its handler.
inline bool PLevelOneGenerator::StartsConstruct(char const* text, int at) {
    if (!fLookup) return false;
    int const e = fLookup->FindEntry(text + at);
    if (e < 0) return false;
    fHandler = fByEntry[static_cast<std::size_t>(e)];
    return true;
}

// The position of the first construct from `pos` (fHandler set to its handler), or `end`. Sixteen
// bytes are compared with the scan stops at once, and every stop among them is tried before the
// next sixteen are loaded: page text has many stops ("<" of HTML) that start no construct.
inline int PLevelOneGenerator::FindConstruct(char const* text, int pos, int end) {
#if defined(__SSE2__)
    if (fStopCount > 0) {
        auto const row = [this](int i) {
            return _mm_load_si128(reinterpret_cast<__m128i const*>(fStopBytes[i]));
        };
        __m128i const a = row(0), b = row(1), c = row(2), d = row(3);
        while (end - pos >= 16) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(text + pos));
            __m128i const hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, d)));
            // Bit i stands for the byte at pos + i, so hits are tried from left to right: with pos
            // 100 and mask 0x208, position 103 comes before 109.
            for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask; mask &= mask - 1) {
                int const at = pos + std::countr_zero(mask);
                if (StartsConstruct(text, at)) return at;
            }
            pos += 16;
        }
    }
#endif
    // Takes the last bytes, fewer than sixteen, or the whole range when the wide scan did not run.
    for (; pos < end; ++pos)
        if (fScanStops[static_cast<unsigned char>(text[pos])] && StartsConstruct(text, pos)) return pos;
    return end;
}

PToken PLevelOneGenerator::GetNext() {
    std::int32_t saved = fCurrent.end;
    std::int32_t t = fCurrent.type;
    std::int32_t scanFrom = saved;

    // A text type with fHandler set means the last scan stopped at this handler's construct, so
    // its opener is wanted now; the opener and body types ask for the piece that follows.
    if (fHandler && (t == kPTokenText || t == kPTokenOpener || t == kPTokenBody)) {
        bool opening = (t == kPTokenText);
        fCurrent.start = saved;
        if (fHandler->HandleToken(fCurrent)) {
            if (opening && (fCurrent.type == kPTokenText || fCurrent.type == kPTokenFinished))
                fHandler = nullptr;
            return Answer();
        }
        fHandler = nullptr;
        // The handler may have moved the token before refusing, so the end is put back. For an
        // opener refused at 40, the text token starts at 40 and the search at 41.
        fCurrent.end = saved;
        t = fCurrent.type;
        // An opener that refuses would be found again at once; treat its first byte as text so the
        // scan always moves on.
        if (opening && saved < fSource.end) scanFrom = saved + 1;
    } else if (t == kPTokenCloser) {
        fHandler = nullptr;
    }

    // A finished token is joined to the text after it: if it covered 10 to 25 and the next
    // construct begins at 60, this token runs from 10 to 60.
    if (t != kPTokenFinished) fCurrent.start = saved;
    fCurrent.type = kPTokenText;
    std::int32_t pos = scanFrom;
    if (pos < fSource.end) pos = FindConstruct(fSource.text, pos, fSource.end);
    fCurrent.end = pos;
    // The token is empty when one construct directly follows another. It is handed out all the
    // same, because its text type together with fHandler leads the next call to the opener.
    return PToken{fCurrent.text, fCurrent.start, pos, kPTokenText, fCurrent.extra};
}

}  // namespace orvik

#include "foundation/osHashTable.h"

#include <algorithm>
#include <iterator>

namespace orvik {

namespace {
// Each about twice the one before, so a growing table rehashes rarely.
unsigned long const kPrimes[28] = {
    53ul,        97ul,        193ul,       389ul,       769ul,        1543ul,       3079ul,
    6151ul,      12289ul,     24593ul,     49157ul,     98317ul,      196613ul,     393241ul,
    786433ul,    1572869ul,   3145739ul,   6291469ul,   12582917ul,   25165843ul,   50331653ul,
    100663319ul, 201326611ul, 402653189ul, 805306457ul, 1610612741ul, 3221225473ul, 4294967291ul,
};
}  // namespace

unsigned long osHashNextPrime(unsigned long n) {
    unsigned long const* p = std::upper_bound(std::begin(kPrimes), std::end(kPrimes), n);
    return p == std::end(kPrimes) ? kPrimes[27] : *p;
}

}  // namespace orvik

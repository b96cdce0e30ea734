// Hash flooding: bench_hashflood COUNT [REPEATS]
// Reads a <mapType> of COUNT keys through ReadValueXML twice: keys chosen so that all of them have
// one hash (blocks "ak" and "bf" hash alike), and distinct keys of the same length. Prints both
// times in milliseconds and their ratio (best of REPEATS).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/VariantXML.h"

using namespace orvik;

namespace {

std::string MapText(long count, bool colliding) {
    int blocks = 0;
    while ((1L << blocks) < count) ++blocks;
    std::string xml = "<mapType>";
    for (long i = 0; i < count; ++i) {
        std::string key;
        if (colliding) {
            for (int b = 0; b < blocks; ++b) key += (i >> b) & 1 ? "bf" : "ak";
        } else {
            key = "k" + std::to_string(i);
            key.resize(2 * blocks, 'x');
        }
        xml += "<mapElement key=\"" + key + "\"><integerType>" + std::to_string(i) +
               "</integerType></mapElement>";
    }
    return xml + "</mapType>";
}

double ReadMs(OPExecState* state, std::string const& xml, int repeats, long count) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        auto const start = std::chrono::steady_clock::now();
        Variant* v = nullptr;
        if (ReadValueXML(state, xml.data(), static_cast<int>(xml.size()), &v) != 0 || !v || !v->GetMap() ||
            v->GetMap()->size() != static_cast<std::size_t>(count)) {
            std::fprintf(stderr, "the map was not read\n");
            std::exit(1);
        }
        v->Release(state);
        double const ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms < best) best = ms;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    long const count = argc > 1 ? std::atol(argv[1]) : 32768;
    int const repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    TExecState root(nullptr);
    double const distinct = ReadMs(&root, MapText(count, false), repeats, count);
    double const colliding = ReadMs(&root, MapText(count, true), repeats, count);
    std::printf("%ld keys: distinct %.1f ms, colliding %.1f ms, ratio %.2fx (goal < 10x)\n", count, distinct,
                colliding, colliding / distinct);
    return 0;
}

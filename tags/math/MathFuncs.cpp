/*
 * Implements the math and random number tags on top of the C library. A typical tag reads its
 * parameters as text, parses them to doubles, computes, and returns either a decimal whose
 * precision comes from that text or a whole number. Unary and Binary hold this shared path, while
 * math_round works on the decimal digits of the text itself. The tag functions do their work only
 * when action is 1 and otherwise return 0. Registration ties the names to the functions and then
 * seeds the generator.
 */
#include "tags/math/MathFuncs.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "capi/orvik.h"
#include "data/TagRegistry.h"
#include "tags/math/MathNumbers.h"
#include "tags/math/MiscTags.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using math_numbers::DecimalsOf;
using math_numbers::FitsInt64;
using math_numbers::OutOfRangeText;
using math_numbers::SaturateInt32;

constexpr char kRIntMessage[] = "math_rint requires a one parameter: the deciaml number to convert";

// The text of parameter `index` (a keyword's name), or false when there is none.
bool ParamText(void* token, unsigned index, std::string& text) {
    // A parameter without a name still counts as present and gives an empty text, which NumberOf
    // turns into 0.
    orvik_value_t record{};
    if (orvik_getTagParam(token, index, &record) != 0) return false;
    text.assign(record.name ? record.name : "", record.name ? record.nameSize : 0);
    return true;
}

// A text read as the C library reads "%lf"; 0 when it holds no number.
double NumberOf(std::string const& text) {
    // Leading blanks are skipped and whatever follows the number is ignored, so "3abc" gives 3.
    double d = 0;
    if (std::sscanf(text.c_str(), "%lf", &d) != 1) return 0;
    return d;
}

// Characters after the point are counted, not digits: "2.50" gives 2 and "1.5e3" gives 3.
int Precision(std::string const& text) {
    return DecimalsOf(text.data(), text.size());
}

// Appends ("-precision", n) to the value's number formatting options.
void AppendPrecision(void* token, Variant* value, int precision) {
    // When one of these allocations fails, the value simply stays without a precision; the caller
    // is not told.
    Variant *name = nullptr, *count = nullptr, *pair = nullptr;
    if (orvik_typeAllocString(token, &name, kFlagPrecision, sizeof kFlagPrecision - 1) != 0 ||
        orvik_typeAllocInteger(token, &count, precision) != 0 ||
        orvik_typeAllocPair(token, &pair, name, count) != 0)
        return;
    Variant* options = nullptr;
    if (orvik_typeGetMember(token, value, kFormattingFlags, &options) == 0 && options &&
        orvik_typeIsA(token, options, ORVIK_TYPE_ARRAY) == 0) {
        // The current size is the index just past the last element, so options already there stay
        // in place.
        int size = 0;
        orvik_arrayGetSize(token, options, &size);
        orvik_arraySetElement(token, options, size, pair);
        return;
    }
    if (orvik_typeAllocArray(token, &options, 1, &pair) != 0) return;
    orvik_typeAddMember(token, value, kFormattingFlags, options);
}

// The result becomes the decimal, rendering with `precision` decimals.
int OutputDouble(void* token, double value, int precision) {
    // The tag's own return value is changed in place. The number is set first, and the precision
    // is then attached to that same value.
    Variant* result = nullptr;
    if (orvik_getTagReturnValue(token, &result) != 0 || !result) return ORVIK_ERR_INVALID_PARAM;
    orvik_typeSetDecimal(token, result, value);
    AppendPrecision(token, result, precision);
    return 0;
}

int OutputDoubleWithPrecision(void* token, double value, std::string const& text) {
    return OutputDouble(token, value, Precision(text));
}

// The result becomes the decimal without a precision of its own.
int OutputPlainDouble(void* token, double value) {
    Variant* result = nullptr;
    if (orvik_getTagReturnValue(token, &result) != 0 || !result) return ORVIK_ERR_INVALID_PARAM;
    return orvik_typeSetDecimal(token, result, value);
}

// A whole number as a new integer, or as the out-of-range text when it is no 64-bit integer.
int ReturnWhole(void* token, double value) {
    // The range test has to come before the cast, because casting a double that does not fit an
    // integer is undefined. 1e19 comes back as the text 1.00000000000000e+19.
    Variant* made = nullptr;
    std::string const text = FitsInt64(value) ? std::string() : OutOfRangeText(value);
    int const rc = FitsInt64(value)
                       ? orvik_typeAllocInteger(token, &made, static_cast<long long>(value))
                       : orvik_typeAllocString(token, &made, text.data(), static_cast<int>(text.size()));
    if (rc != 0) return rc;
    return orvik_returnTagValue(token, made);
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The C library's rint gives 2 and -2 in
// its default mode, so it is no substitute.
double Rint(double x) {
    return x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
}

// Selects how Unary hands back its result. The two Reset forms end with result code 0 and return 0
// whatever the output step returned; kWithPrecision passes that step's return code on.
enum class Output { kWithPrecision, kPlainAndReset, kWholeAndReset };

int Unary(void* token, int action, double (*f)(double), Output output) {
    if (action != 1) return 0;
    std::string text;
    if (!ParamText(token, 0, text)) return ORVIK_ERR_INVALID_PARAM;
    double const result = f(NumberOf(text));
    switch (output) {
        case Output::kWithPrecision:
            return OutputDoubleWithPrecision(token, result, text);
        case Output::kPlainAndReset:
            OutputPlainDouble(token, result);
            break;
        case Output::kWholeAndReset:
            ReturnWhole(token, result);
            break;
    }
    orvik_setResultCode(token, 0);
    return 0;
}

// Two parameters; the precision comes from the second.
int Binary(void* token, int action, double (*f)(double, double)) {
    if (action != 1) return 0;
    std::string first, second;
    if (!ParamText(token, 0, first) || !ParamText(token, 1, second)) return ORVIK_ERR_INVALID_PARAM;
    // For ('2', '0.50') with pow the result is about 1.414 and carries precision 2.
    return OutputDoubleWithPrecision(token, f(NumberOf(first), NumberOf(second)), second);
}

// Comparing with NaN is false, so the second argument wins: (NaN, 1) gives 1 and (1, NaN) gives
// NaN. Min behaves the same way.
double Max(double a, double b) {
    return a > b ? a : b;
}
double Min(double a, double b) {
    return a < b ? a : b;
}
double Abs(double x) {
    return std::fabs(x);
}

// The lower or upper bound given as -min / min (or -max / max): its text, and whether there is one.
bool Bound(void* token, char const* keyword, std::string& text) {
    // The keyword is tried as given and then without its first character, so callers must pass it
    // with the leading dash.
    orvik_value_t record{};
    if (orvik_findTagParam(token, keyword, &record) != 0 &&
        orvik_findTagParam(token, keyword + 1, &record) != 0)
        return false;
    // A keyword without data still counts as a bound; its empty text reads as 0 with no decimals.
    text.assign(record.data ? record.data : "", record.data ? record.dataSize : 0);
    return true;
}

}  // namespace

// Counting starts at the first "1" or "." and stops before the next one. In '0.001' the point and
// two zeros make 3; in '100' the one and two zeros make 3, returned as -3. The sign tells DoRound
// which side of the point to work on.
int GetTargetOffset(std::string const& precisionText) {
    if (precisionText == "0") return -1;
    bool started = false, whole = false;
    int count = 0;
    for (char const c : precisionText) {
        if (!started) {
            if (c != '1' && c != '.') continue;
            started = true;
            whole = c == '1';
            ++count;
            continue;
        }
        if (c == '1' || c == '.') break;
        ++count;
    }
    return whole ? -count : count;
}

// Works on characters so that the decimal digits as written decide the rounding. '2.567' to
// '0.01': the offset is 2, the first dropped digit is the 7 at index 4, adding 0.01 gives
// "2.577000", zeroing from index 4 gives "2.570000", and trimming to two decimals leaves "2.57".
double DoRound(std::string const& valueText, std::string const& precisionText, double precision,
               std::string& rounded) {
    // The sign is taken off first because the index arithmetic below expects digits up to the
    // point. It is put back on both the text and the number.
    if (!valueText.empty() && valueText[0] == '-') {
        double const magnitude = DoRound(valueText.substr(1), precisionText, precision, rounded);
        rounded.insert(0, 1, '-');
        return -magnitude;
    }
    long long const t = GetTargetOffset(precisionText);
    // The precision text names no position, as with '5', so the value is passed through as
    // written.
    if (t == 0) {
        rounded = valueText;
        return std::strtod(rounded.c_str(), nullptr);
    }
    // From here on w contains a point, and d is its index; the positions below are counted from d.
    std::string w = valueText;
    std::size_t point = w.find('.');
    if (point == std::string::npos) {
        w += '.';
        point = w.size() - 1;
    }
    long long d = static_cast<long long>(point);
    // Zeros are added in front when the position lies left of the first digit. '70' to '100'
    // becomes "070.", its 7 is the first dropped digit, 170 is formed, and the result is 100.
    if (t < 0 && -t > d) {
        w.insert(0, static_cast<std::size_t>(-t - d), '0');
        d = -t;
    }
    // Short values are filled up on the right: '2' to '0.01' becomes "2.00", which has nothing to
    // drop.
    if (w.size() < precisionText.size()) w.append(precisionText.size() - w.size(), '0');
    long long const length = static_cast<long long>(w.size());
    if (length > d + t + 1) {
        // The first dropped digit may lie just behind the point, which must be stepped over. '2.5'
        // to '1' finds the point at index 1 and so tests the 5 at index 2.
        long long const k = w[static_cast<std::size_t>(d + t + 1)] == '.' ? 2 : 1;
        long long const at = d + t + k;
        if (at < length && w[static_cast<std::size_t>(at)] > '4') {
            // Adding one whole precision step raises the last kept digit and lets the double
            // addition handle carries; the extra digits are cleared below.
            double const sum = std::strtod(w.c_str(), nullptr) + precision;
            // The first call only measures the text and the second fills it. The extra byte in the
            // size is for the terminating zero.
            int const size = std::snprintf(nullptr, 0, "%f", sum);
            w.assign(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
            if (size > 0) std::snprintf(w.data(), w.size() + 1, "%f", sum);
        }
        for (long long i = at; i < static_cast<long long>(w.size()); ++i)
            if (w[static_cast<std::size_t>(i)] != '.') w[static_cast<std::size_t>(i)] = '0';
    }
    // This also removes the single zero before a point, so '0.567' to '0.01' leaves ".57", which
    // strtod still reads as 0.57.
    std::size_t const first = w.find_first_not_of('0');
    rounded = first == std::string::npos ? std::string() : w.substr(first);

    // The text is padded or cut to as many decimals as the precision text has. '1250' to '100'
    // holds "1300.000000" here and ends as "1300.", with the point kept.
    int const wanted = Precision(precisionText);
    std::size_t const dot = rounded.find('.');
    long long have = dot == std::string::npos ? static_cast<long long>(rounded.size())
                                              : static_cast<long long>(rounded.size() - dot - 1);
    if (have < wanted) {
        rounded.append(static_cast<std::size_t>(wanted - have), '0');
    } else if (have > wanted) {
        std::size_t const cut = static_cast<std::size_t>(have - wanted);
        rounded.resize(cut < rounded.size() ? rounded.size() - cut : 0);
    }
    return std::strtod(rounded.c_str(), nullptr);
}

int tagMathAbsFunc(void* token, int action) {
    return Unary(token, action, &Abs, Output::kWithPrecision);
}
// The lambda selects the double version of the overloaded std function and converts to the plain
// function pointer Unary takes. Inputs outside -1 to 1 give NaN, here and in asin.
int tagMathACosFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::acos(x); }, Output::kWithPrecision);
}
int tagMathASinFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::asin(x); }, Output::kWithPrecision);
}
int tagMathATanFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::atan(x); }, Output::kWithPrecision);
}
// The first parameter is y and the second x, the C library's order; the precision therefore comes
// from x.
int tagMathATan2Func(void* token, int action) {
    return Binary(token, action, [](double y, double x) { return std::atan2(y, x); });
}
int tagMathCeilFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::ceil(x); }, Output::kWholeAndReset);
}
int tagMathCosFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::cos(x); }, Output::kWithPrecision);
}
int tagMathExpFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::exp(x); }, Output::kWithPrecision);
}
int tagMathFloorFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::floor(x); }, Output::kWholeAndReset);
}
// This is the natural logarithm, and math_ln is registered to the same function.
int tagMathLogFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::log(x); }, Output::kWithPrecision);
}
int tagMathLog10Func(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::log10(x); }, Output::kWithPrecision);
}
int tagMathMaxFunc(void* token, int action) {
    return Binary(token, action, &Max);
}
int tagMathMinFunc(void* token, int action) {
    return Binary(token, action, &Min);
}
int tagMathPowFunc(void* token, int action) {
    return Binary(token, action, [](double x, double y) { return std::pow(x, y); });
}
// Sine, square root and tangent return their decimal without a precision option, unlike cosine and
// the other functions that use kWithPrecision.
int tagMathSinFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::sin(x); }, Output::kPlainAndReset);
}
int tagMathSqrtFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::sqrt(x); }, Output::kPlainAndReset);
}
int tagMathTanFunc(void* token, int action) {
    return Unary(
        token, action, [](double x) { return std::tan(x); }, Output::kPlainAndReset);
}

int tagMathRIntFunc(void* token, int action) {
    if (action != 1) return 0;
    int count = 0;
    Variant* value = nullptr;
    if (orvik_getTagParamCount(token, &count) != 0 || count < 1 ||
        orvik_getTagParam2(token, 0, &value) != 0 || !value) {
        orvik_setResultMessage(token, kRIntMessage);
        return ORVIK_ERR_INVALID_PARAM;
    }
    // Reads the parameter as a value rather than as text, and starts from 0 in case the conversion
    // sets nothing.
    double d = 0;
    orvik_typeGetDecimal(token, value, &d);
    return ReturnWhole(token, Rint(d));
}

int tagMathRoundFunc(void* token, int action) {
    if (action != 1) return 0;
    std::string valueText, precisionText;
    if (!ParamText(token, 0, valueText) || !ParamText(token, 1, precisionText))
        return ORVIK_ERR_INVALID_PARAM;
    std::string rounded;
    double const value = DoRound(valueText, precisionText, NumberOf(precisionText), rounded);
    std::size_t const dot = rounded.find('.');
    // A rounded text with nothing after its point becomes an integer: "1300." gives 1300, while
    // "2.57" becomes a decimal with two decimals.
    int const decimals = dot == std::string::npos ? 0 : Precision(rounded);
    if (decimals <= 0) return ReturnWhole(token, std::trunc(value));
    Variant* made = nullptr;
    if (int const rc = orvik_typeAllocDecimal2(token, &made, value, decimals); rc != 0) return rc;
    return orvik_returnTagValue(token, made);
}

int tagRandomNumberFunc(void* token, int action) {
    if (action != 1) return 0;
    // These bounds apply when the page gives none, and each can be replaced on its own.
    double lower = -2147483646.0, upper = 2147483646.0;
    int decimals = 0;
    std::string text;
    if (Bound(token, "-min", text)) {
        lower = NumberOf(text);
        decimals = Precision(text);
    }
    if (Bound(token, "-max", text)) {
        upper = NumberOf(text);
        // The more precise bound decides: a minimum of 0 and a maximum of 1.00 give two decimals.
        if (Precision(text) > decimals) decimals = Precision(text);
    }
    bool hex = false;
    int count = 0;
    orvik_getTagParamCount(token, &count);
    for (int i = 0; i < count && !hex; ++i) {
        orvik_value_t record{};
        if (orvik_getTagParam(token, static_cast<unsigned>(i), &record) != 0) continue;
        // Only a parameter without data can be the hex keyword.
        if (record.data && record.dataSize > 0) continue;
        std::string const name(record.name ? record.name : "", record.name ? record.nameSize : 0);
        hex = strcasecmp(name.c_str(), "hex") == 0 || strcasecmp(name.c_str(), "-hex") == 0;
    }
    // rand is scaled by 2 to the 31st. Where RAND_MAX is 2147483647 the quotient stays below 1, so
    // whole numbers between 1 and 6 come out as 1 to 5 after truncation.
    double const v = static_cast<double>(std::rand()) / 2147483648.0 * (upper - lower) + lower;
    // Hex wins over decimals. The value is cut to 32 bits and printed unsigned, so -1 appears as
    // FFFFFFFF.
    if (hex) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(SaturateInt32(v)));
        orvik_outputTagData(token, buffer);
    } else if (decimals > 0) {
        OutputDouble(token, v, decimals);
    } else {
        orvik_returnTagValueInteger(token, SaturateInt32(v));
    }
    orvik_setResultCode(token, 0);
    return 0;
}

int op_srand(void* token, int action) {
    if (action != 1) return 0;
    int count = 0;
    Variant* seed = nullptr;
    // Without a usable integer parameter the seed is 1, which repeats the sequence the C library
    // starts with when srand was never called.
    long long n = 1;
    if (orvik_getTagParamCount(token, &count) == 0 && count > 0 && orvik_getTagParam2(token, 0, &seed) == 0 &&
        seed) {
        int64_t given = 0;
        if (orvik_typeGetInteger(token, seed, &given) == 0) n = given;
    }
    // Only the low 32 bits of the seed count where unsigned has that width, so 4294967297 seeds
    // like 1.
    std::srand(static_cast<unsigned>(n));
    return 0;
}

void MathFuncs_Register(TagRegistry* registry) {
    if (!registry) return;
    struct Row {
        char const* module;
        char const* name;
        TagRegistry::TagFunction function;
        char const* description;
    };
    // Several names may share a function, as math_random and randomnumber do, so changing one
    // changes both.
    static constexpr Row kRows[] = {
        {"Math", "math_abs", &tagMathAbsFunc, ""},
        {"Math", "math_acos", &tagMathACosFunc, ""},
        {"Math", "math_asin", &tagMathASinFunc, ""},
        {"Math", "math_atan", &tagMathATanFunc, ""},
        {"Math", "math_atan2", &tagMathATan2Func, ""},
        {"Math", "math_ceil", &tagMathCeilFunc, ""},
        {"Math", "math_cos", &tagMathCosFunc, ""},
        {"Math", "math_exp", &tagMathExpFunc, ""},
        {"Math", "math_floor", &tagMathFloorFunc, ""},
        {"Math", "math_log", &tagMathLogFunc, ""},
        {"Math", "math_ln", &tagMathLogFunc, ""},
        {"Math", "math_log10", &tagMathLog10Func, ""},
        {"Math", "math_max", &tagMathMaxFunc, ""},
        {"Math", "math_min", &tagMathMinFunc, ""},
        {"Math", "math_pow", &tagMathPowFunc, ""},
        {"Math", "math_rint", &tagMathRIntFunc, ""},
        {"Math", "math_round", &tagMathRoundFunc, ""},
        {"Math", "math_sin", &tagMathSinFunc, ""},
        {"Math", "math_sqrt", &tagMathSqrtFunc, ""},
        {"Math", "math_tan", &tagMathTanFunc, ""},
        {"Misc", "randomnumber", &tagRandomNumberFunc, ""},
        {"Math", "math_random", &tagRandomNumberFunc, ""},
        {"Misc", "valid_creditcard", &tagValidCreditCardFunc, ""},
        {"Misc", "_srand", &op_srand, "Seed the \"random\" number generator."},
    };
    for (Row const& row : kRows) registry->RegTag(row.module, row.name, row.function, 2, row.description);
    // Registering again restarts the sequence, discarding a seed set earlier through _srand.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

}  // namespace orvik

/*
 * Computes the five folding math tags. Format finds the operator from the name the tag was called
 * by, turns each resolved parameter into a text and a double, and hands the list to Fold. Fold
 * works in double throughout and lets the texts decide the kind of result: an integer, a fixed or
 * exponent text, or "NaN". Both steps ask IsUsable, so a value that was not read is not folded
 * either. The output is written only after the fold is done.
 */
#include "tags/math/MathTag.h"

#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <deque>

#include "data/TagRegistry.h"
#include "runtime/Tag.h"
#include "tags/math/MathNumbers.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using math_numbers::DecimalsOf;
using math_numbers::FitsInt64;
using math_numbers::OutOfRangeText;

constexpr char kModuleName[] = "Math";

struct Name {
    char16_t const* name;
    MathTag::Operator op;
};
// math_round has no row here, so a call by that name leaves Format before any parameter is
// resolved and the output stays as it was.
constexpr Name kOperators[] = {
    {u"math_add", MathTag::Operator::kAdd},       {u"math_sub", MathTag::Operator::kSubtract},
    {u"math_mult", MathTag::Operator::kMultiply}, {u"math_div", MathTag::Operator::kDivide},
    {u"math_mod", MathTag::Operator::kModulo},
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A fixed-point text of at most 14 characters (15 with a sign) is kept; a longer one, or a count of
// decimals that could only give a longer one, takes the "%.14e" form.
std::string DecimalText(double value, int decimals) {
    if (!std::isfinite(value)) return OutOfRangeText(value);
    // From 20 decimals on, "0." and the digits alone exceed 14 characters, so the fixed form is
    // not tried. Below that the longest text is a sign, 309 digits, a point and 19 decimals: 330
    // characters, which fit the buffer.
    if (decimals < 20) {
        char buffer[400];
        int const length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
        // With 2 decimals, 1234.5 gives "1234.50", 7 characters, and is kept; 123456789012.5 gives
        // 15 and goes on to the exponent form.
        int const limit = buffer[0] == '-' ? 15 : 14;
        if (length > 0 && length <= limit) return std::string(buffer, static_cast<std::size_t>(length));
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.14e", value);
    return buffer;
}

}  // namespace

char const* MathTag::GetModuleName() const {
    return kModuleName;
}

SubstitutionTag* MathTag::NewMathTag() {
    // Built on the first call and kept for the life of the process, so a caller must not delete
    // it.
    static MathTag tag;
    return &tag;
}

void MathTag::Register(TagRegistry* registry) {
    if (!registry) return;
    for (char const* name : {"math_add", "math_sub", "math_mult", "math_div", "math_mod", "math_round"})
        registry->RegTag(name, &NewMathTag, "", 0);
}

bool MathTag::IsUsable(std::string const& text) {
    if (text.empty()) return false;
    // A one-character text gets '\0' as its next character, so a lone "-" or "." is refused. Only
    // the start is examined: "12abc" passes, "+5" and " 5" do not.
    char const next = text.size() > 1 ? text[1] : '\0';
    if (IsDigit(text[0])) return true;
    if (text[0] == '.') return IsDigit(next) || next == '.';
    if (text[0] == '-') return IsDigit(next) || next == '.';
    return false;
}

MathTag::Result MathTag::Fold(Operator op, std::vector<Operand> const& operands) {
    double accumulator = 0.0;
    bool decimal = false, divisionByZero = false;
    int decimals = 0;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        Operand const& operand = operands[i];
        if (!IsUsable(operand.text)) continue;
        if (operand.text.find('.') != std::string::npos) {
            decimal = true;
            int const count = DecimalsOf(operand.text.data(), operand.text.size());
            if (count > decimals) decimals = count;
        }
        double const v = operand.value;
        // Position decides the seed: when operand 0 was skipped, the accumulator stays 0.0 and the
        // later operands are applied to that.
        if (i == 0) {
            accumulator = v;
            continue;
        }
        switch (op) {
            case Operator::kAdd:
                accumulator += v;
                break;
            case Operator::kSubtract:
                accumulator -= v;
                break;
            case Operator::kMultiply:
                accumulator *= v;
                break;
            case Operator::kDivide:
                // A zero divisor only sets the flag, which no later operand clears. A zero
                // accumulator is left alone, so 0 divided by -5 does not become -0.
                if (v == 0)
                    divisionByZero = true;
                else if (accumulator != 0)
                    accumulator /= v;
                break;
            case Operator::kModulo:
                // fmod keeps the sign of the dividend, so -7 and 3 give -1. A zero divisor yields
                // NaN, which the test after the loop catches.
                accumulator = std::fmod(accumulator, v);
                break;
        }
    }
    Result result;
    if (std::isnan(accumulator) || divisionByZero) {
        result.isInteger = false;
        result.text = "NaN";
    } else if (decimal) {
        result.isInteger = false;
        result.text = DecimalText(accumulator, decimals);
    } else if (!FitsInt64(accumulator)) {
        result.isInteger = false;
        result.text = OutOfRangeText(accumulator);
    } else {
        // The range test has to come first, since converting an out-of-range double to an integer
        // is undefined. The cast drops the fraction: 7 divided by 2 is 3.5 and ends as 3.
        result.integer = static_cast<long long>(accumulator);
    }
    return result;
}

void MathTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = tag->state ? tag->state : GetInnermostExecState();
    icu::UnicodeString const* tagName = tag->value.Get() ? tag->value.Get()->GetStringT(state) : nullptr;
    if (!tagName) return;
    Name const* found = nullptr;
    for (Name const& n : kOperators)
        if (tagName->caseCompare(icu::UnicodeString(n.name), U_FOLD_CASE_DEFAULT) == 0) found = &n;
    if (!found) return;

    std::deque<var_pair_t_> pairs;
    tag->Resolve(&pairs, session);
    std::vector<Operand> operands;
    operands.reserve(pairs.size());
    for (var_pair_t_& pair : pairs) {
        // An operand is added even for a parameter without a value. Its empty text is unusable,
        // but it keeps the positions that Fold relies on for its seed.
        Operand& operand = operands.emplace_back();
        Variant* name = pair.first.Get();
        if (!name) continue;
        icu::UnicodeString(name->GetString(state)).toUTF8String(operand.text);
        // Only numbers that take part are read.
        if (IsUsable(operand.text)) operand.value = name->GetDouble();
    }
    Result const result = Fold(found->op, operands);
    if (result.isInteger) {
        output->SetInt64(result.integer);
    } else {
        icu::UnicodeString const text = icu::UnicodeString::fromUTF8(result.text);
        output->SetString(text.getBuffer(), text.length());
    }
}

}  // namespace orvik

// The arithmetic tags: math_add, math_sub, math_mult, math_div and math_mod fold their parameters with
// one operator. The result is an integer when no parameter was written with a decimal point, else
// the text of the result with as many decimals as the most precise parameter; a failed division or
// remainder gives "NaN". Parameters whose text does not look like a number are skipped.
//
// The object also registers math_round, which the math function tags register again later: theirs
// is the one in force. One object serves every name and keeps nothing per call.
#pragma once

#include <string>
#include <vector>

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class MathTag : public SubstitutionTag {
public:
    enum class Operator { kAdd, kSubtract, kMultiply, kDivide, kModulo };

    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;

    static SubstitutionTag* NewMathTag();
    // math_add, math_sub, math_mult, math_div, math_mod and math_round, in that order.
    static void Register(TagRegistry* registry);

    // One operand: its text (as the value renders, UTF-8) and its value as a double.
    struct Operand {
        std::string text;
        double value = 0;
    };
    // The fold of the operands, as the tags leave it: an integer (`isInteger`, `integer`) or a text.
    struct Result {
        bool isInteger = true;
        long long integer = 0;
        std::string text;
    };
    static Result Fold(Operator op, std::vector<Operand> const& operands);
    // Whether a text takes part in the fold: a digit first; "." before a digit or a second "."; "-"
    // before a digit or ".".
    static bool IsUsable(std::string const& text);
};

}  // namespace orvik

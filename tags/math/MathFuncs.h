// The math function tags: the C library's functions (math_abs ... math_tan), rounding (math_rint,
// math_round), random numbers (randomnumber, math_random, _srand) and the registration of
// valid_creditcard. Decimal results carry a display precision taken from how their input was
// written, so that 2.50 in gives a result that renders with two decimals.
//
// Tag functions of the module interface; they keep nothing between calls. The random generator is
// the C library's, one per process: concurrent requests draw from one sequence, and _srand in one
// request reseeds it for all.
#pragma once

#include <string>

namespace orvik {

class TagRegistry;

// The function tags in their fixed order, then seeds the generator with the time.
void MathFuncs_Register(TagRegistry* registry);

// The text rounding of math_round: `valueText` rounded at the position the precision text names,
// adding `precision` (the precision text's number) when the first dropped digit is above 4. The
// rounded text goes to `rounded`; the result is its number. A negative value rounds its magnitude.
double DoRound(std::string const& valueText, std::string const& precisionText, double precision,
               std::string& rounded);
// The rounding position a precision text names: '0.01' 2, '0.1' 1, '1' -1, '10' -2; '0' -1; 0 when
// the text holds neither "1" nor ".".
int GetTargetOffset(std::string const& precisionText);

int tagMathAbsFunc(void* token, int action);
int tagMathACosFunc(void* token, int action);
int tagMathASinFunc(void* token, int action);
int tagMathATanFunc(void* token, int action);
int tagMathATan2Func(void* token, int action);
int tagMathCeilFunc(void* token, int action);
int tagMathCosFunc(void* token, int action);
int tagMathExpFunc(void* token, int action);
int tagMathFloorFunc(void* token, int action);
int tagMathLogFunc(void* token, int action);
int tagMathLog10Func(void* token, int action);
int tagMathMaxFunc(void* token, int action);
int tagMathMinFunc(void* token, int action);
int tagMathPowFunc(void* token, int action);
int tagMathRIntFunc(void* token, int action);
int tagMathRoundFunc(void* token, int action);
int tagMathSinFunc(void* token, int action);
int tagMathSqrtFunc(void* token, int action);
int tagMathTanFunc(void* token, int action);
int tagRandomNumberFunc(void* token, int action);
int op_srand(void* token, int action);

}  // namespace orvik

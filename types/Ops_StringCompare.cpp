// String comparison: by case folding unless the keyword -case asks for an exact comparison, or in
// code point order.
#include <cstdint>

#include "capi/orvik.h"
#include "foundation/osError.h"
#include "text/u_caseIndexOf.h"
#include "types/Ops_String.h"
#include "types/StringMember.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// Comparison members read their parameters, pick the two texts and reduce ICU's answer to a script
// value. string_compare and string_compareCodePointOrder share string_compare_imp, which steps
// through the parameters as a small state machine, pins both ranges to their texts and then
// chooses the ordering. A sequence the machine does not accept ends in this usage text.
// string_equals skips the ranges and compares whole texts, by folding or, with -case, exactly.
constexpr char16_t kCompareUsageMsg[] =
    u"compare accepts any of the following parameter sequences:\r\n"
    u"\t\t\t\t\t\t->compare:<string>\r\n"
    u"\t\t\t\t\t\t->compare:<integer start>, <integer length>, <string>\r\n"
    u"\t\t\t\t\t\t->compare:<integer start>, <integer length>, <string>, <integer src start>, <integer src "
    u"length>\r\n"
    u"\t\t\t\t\t\tAny form may end with -case keyword to do CASE SENSITIVE compare, otherwise, "
    u"case-insensitive "
    u"compare is DEFAULT";

// Names what the next parameter must be. kSourceStart is also a valid place to stop, because the
// other text's range is optional.
enum class Expect { kFirst, kLength, kString, kSourceStart, kSourceLength, kDone };

bool IsA(void* token, Variant* value, unsigned int type) {
    return orvik_typeIsA(token, value, type) == 0;
}

std::int32_t Low32(void* token, Variant* value) {
    // Starts at 0, the number used when the fetch stores nothing.
    std::int64_t n = 0;
    orvik_typeGetInteger(token, value, &n);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(n));
}

// The whole text must match, but its case is free: -CASE counts as well.
bool IsCaseKeyword(void* token, Variant* value) {
    return value->GetStringT(static_cast<OPExecState*>(token))
               ->caseCompare(icu::UnicodeString(u"-case"), U_FOLD_CASE_DEFAULT) == 0;
}

int Sign(int n) {
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

}  // namespace

int string_compare(void* token, int) {
    return string_compare_imp(token, 0, false);
}

int string_compareCodePointOrder(void* token, int) {
    return string_compare_imp(token, 0, true);
}

int string_compare_imp(void* token, int, bool codePointOrder) {
    Variant* self = StringSelf(token);
    std::int32_t start = 0, length = INT32_MAX, sourceStart = 0, sourceLength = INT32_MAX;
    Variant* other = nullptr;
    Expect state = Expect::kFirst;
    int const count = StringParamCount(token);
    // Stops at kDone, so parameters after a complete form are not examined here; a -case that
    // follows is left to CaseSensitive. For 2, 3, "abc" the states run kFirst, kLength, kString,
    // kSourceStart, giving start 1 and length 3.
    for (int i = 0; i < count && state != Expect::kDone; ++i) {
        Variant* param = nullptr;
        if (orvik_getTagParam2(token, static_cast<unsigned>(i), &param) != 0 || !param) break;
        bool const text = IsA(token, param, kStringType);
        // Text is tested first, so a value that passes as both counts as text.
        bool const integer = !text && IsA(token, param, kIntegerType);
        bool ok = false;
        switch (state) {
            case Expect::kFirst:
                if (text) {
                    other = param;
                    state = Expect::kDone;
                    ok = true;
                } else if (integer) {
                    start = Low32(token, param) - 1;
                    state = Expect::kLength;
                    ok = true;
                }
                break;
            case Expect::kLength:
                if (integer) {
                    length = Low32(token, param);
                    state = Expect::kString;
                    ok = true;
                }
                break;
            case Expect::kString:
                if (text) {
                    other = param;
                    state = Expect::kSourceStart;
                    ok = true;
                }
                break;
            case Expect::kSourceStart:
                // A text here can be nothing but the keyword, since the string to compare has
                // already been taken.
                if (text && IsCaseKeyword(token, param)) {
                    state = Expect::kDone;
                    ok = true;
                } else if (integer) {
                    sourceStart = Low32(token, param) - 1;
                    state = Expect::kSourceLength;
                    ok = true;
                }
                break;
            case Expect::kSourceLength:
                if (integer) {
                    sourceLength = Low32(token, param);
                    state = Expect::kDone;
                    ok = true;
                }
                break;
            case Expect::kDone:
                break;
        }
        if (!ok) return StringFailW(token, kCompareUsageMsg);
    }
    // Refuses a form cut short: no parameters, a start without its length, or a range without a
    // string. The two states let through are reached after other is set, so it is not null below.
    if (state != Expect::kDone && state != Expect::kSourceStart) return StringFailW(token, kCompareUsageMsg);

    auto* s = static_cast<OPExecState*>(token);
    icu::UnicodeString const& mine = *self->GetStringT(s);
    icu::UnicodeString const& theirs = *other->GetStringT(s);
    // A length not given is still INT32_MAX here, and pinning cuts it down to the rest of the
    // text.
    myPinIndices(mine, start, length);
    myPinIndices(theirs, sourceStart, sourceLength);
    int order;
    // Comes before the keyword test, so -case makes no difference to this order. It differs from
    // the exact compare for surrogates: U+1F600 sorts after U+FF5E here, but before it by units,
    // as D83D is less than FF5E.
    if (codePointOrder)
        order = mine.compareCodePointOrder(start, length, theirs, sourceStart, sourceLength);
    else if (CaseSensitive(token))
        order = mine.compare(start, length, theirs, sourceStart, sourceLength);
    else
        order = mine.caseCompare(start, length, theirs, sourceStart, sourceLength, U_FOLD_CASE_DEFAULT);
    return orvik_returnTagValueInteger(token, Sign(order));
}

// The parameter's type is not tested, so a value that is no string is compared by its text.
int string_equals(void* token, int) {
    Variant* self = StringSelf(token);
    Variant* other = ParamHandle(token, 0);
    if (!other)
        return StringFailW(token,
                           u"string->equals requires one parameter: the item to check equality against.");
    auto* s = static_cast<OPExecState*>(token);
    icu::UnicodeString const& mine = *self->GetStringT(s);
    icu::UnicodeString const& theirs = *other->GetStringT(s);
    // Just the zero matters, so the exact branch asks for identical units and its order plays no
    // part.
    bool const equal = CaseSensitive(token) ? mine.compareCodePointOrder(theirs) == 0
                                            : mine.caseCompare(theirs, U_FOLD_CASE_DEFAULT) == 0;
    Variant* answer = nullptr;
    if (orvik_typeAllocBoolean(token, &answer, equal ? 1 : 0) != 0) return kErrInvalidParam;
    return orvik_returnTagValue(token, answer);
}

}  // namespace orvik

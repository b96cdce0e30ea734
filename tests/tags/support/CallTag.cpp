/*
 * Evaluates the arguments as page text into a session variable, then invokes the named tag
 * directly with that variable as its params and returns the result as UTF-8.
 */
#include "tags/support/CallTag.h"

#include <gtest/gtest.h>

#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::test {

std::string CallTag(PageRequest& request, char16_t const* name, char const* arguments, int* rc) {
    // "(1, 'a' = 2)" gives `[var: '__call_arguments' = array(1, 'a' = 2)]`; "" leaves a bare
    // `array`.
    std::string const page = std::string("[var: '__call_arguments' = array") + arguments + "]";
    EXPECT_EQ(request.EvaluateText(page).rc, 0) << page;
    FoundVar const params = request.Session()->FindVarDeep(icu::UnicodeString(u"__call_arguments"));
    var_ref_t_ const held = request.Session()->FindSubstitutionTagDeep(icu::UnicodeString(name));
    Variant const* tag = held.Get();
    // Also the answer when the arguments variable isn't found; `rc` is then left unwritten.
    if (!params || !tag) return "<missing>";
    var_ref_t_ result(NewVariant(&request.State()));
    int answered = 0;
    {
        TExecState call(&request.State());
        call.params = params;
        call.returnValue = result.Get();
        call.name = name;
        answered = OPInvokeInstance(&call, tag, true, 0);
        call.params = nullptr;
        call.returnValue = nullptr;
        call.name = nullptr;
    }
    if (rc) *rc = answered;
    std::string out;
    // The text must be copied into `out` before `result` is removed.
    result->GetReferenceDeep()->GetStringT(&request.State())->toUTF8String(out);
    result.Remove(&request.State());
    return out;
}

}  // namespace orvik::test

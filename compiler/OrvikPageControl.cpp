// Keyword dispatch: control statements and the built-in operand words. Statements and operands
// that are neither are compiled as expressions and tag calls.
#include "compiler/OrvikPage.h"

namespace orvik {

int OrvikPage::TryControlSymbol(iterator&, iterator const&, SessionInfo*) { return 1; }

int OrvikPage::TryOperandSymbol(CodeBuffer*, iterator&, iterator const&, int, bool, opEncodingType, SessionInfo*,
                                OperatorList&) {
    return 1;
}

}  // namespace orvik

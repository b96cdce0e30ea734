// The check that byte code from outside the compiler (a serialised tag value, a packaged
// application's unit) passes before it is installed in a code value. Driven by the one opcode table
// (opByteCode.h), so the verifier, the compiler and the interpreter agree on every instruction.
//
// Code passes when every instruction is a real one (no illegal or reserved rows, no placeholders
// or markers the compiler resolves before it finishes) and complete; every jump lands on an
// instruction start inside the code or at its very end; every constant index names an entry of the
// constant list; every local slot read was written somewhere in the same code; and every handler
// record protects a range of whole instructions with handler code of whole instructions inside the
// code. The interpreter still checks what it runs; the verifier makes sure nothing malformed is
// installed at all.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "value/HandlerRec.h"

namespace orvik {

class var_code_t_;

// 0 when `length` bytes of `code` pass with `constantCount` constants and the handler records
// (null: none); kErrIllegalInstruction otherwise, with `problem` (may be null) saying what and where.
int VerifyByteCode(unsigned char const* code, std::size_t length, std::size_t constantCount,
                   std::list<handler_rec_t> const* handlers, std::string* problem);

// The byte code of a compiled code value with its handlers, and its criteria, precondition and
// postcondition code (which share its constants and have no handlers). Other kinds pass. With
// `nested`, code values among the constants are verified the same way (to a depth of 200).
int VerifyCodeValue(var_code_t_ const& code, bool nested, std::string* problem);

}  // namespace orvik

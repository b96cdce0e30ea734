// The check that byte code from outside the compiler (a serialised tag value, a packaged
// application's unit) passes before it is installed in a code value. Driven by the one opcode table
// (opByteCode.h), so the verifier, the compiler and the interpreter agree on every instruction.
//
// Code passes when every instruction is a real one (no illegal or reserved rows, no placeholders
// or markers the compiler resolves before it finishes) and complete; every jump lands on an
// instruction start inside the code or at its very end; every constant index names an entry of the
// constant list; every local slot read was written somewhere in the same code; and every handler
// record protects a range of whole instructions with handler code of whole instructions inside the
// code. Along every path the stack holds the operands each instruction takes, and an instruction
// reached by several paths is reached with the same depth by each (a loop neither grows nor shrinks
// the stack); container bodies and handler code are checked as the code units they run as. The
// interpreter still checks what it runs; the verifier makes sure nothing malformed is installed at
// all. The check is linear in the code's size.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <list>
#include <string>

#include "value/HandlerRec.h"

namespace orvik {

class var_code_t_;
class var_list_t_;

// Code read from outside may end with operands left on the stack (the end of the run releases them);
// code the compiler has just made leaves none.
enum class VerifyStack { kStored, kCompiled };

// 0 when `length` bytes of `code` pass with `constantCount` constants and the handler records
// (null: none); kErrIllegalInstruction otherwise, with `problem` (may be null) saying what and where.
int VerifyByteCode(unsigned char const* code, std::size_t length, std::size_t constantCount,
                   std::list<handler_rec_t> const* handlers, std::string* problem,
                   VerifyStack stack = VerifyStack::kStored);

// The operands on the stack when the instruction at `at` (or the end, at `length`) begins, in the
// code unit it runs in (a container body counts from its own empty stack), for code that passes
// VerifyByteCode; -1 for code that does not, or where no path reaches `at`.
int StackDepthAt(unsigned char const* code, std::size_t length, std::size_t constantCount,
                 std::list<handler_rec_t> const* handlers, std::size_t at);

// The byte code of a compiled code value with its handlers, and its criteria, precondition and
// postcondition code (which share its constants and have no handlers). Other kinds pass. With
// `nested`, code values among the constants are verified the same way (to a depth of 200).
int VerifyCodeValue(var_code_t_ const& code, bool nested, std::string* problem,
                    VerifyStack stack = VerifyStack::kStored);

// The code values among the constants of a compiled unit, verified as `nested` does.
int VerifyCodeConstants(var_list_t_ const& constants, std::string* problem,
                        VerifyStack stack = VerifyStack::kStored);

}  // namespace orvik

// Compiling in a request context (for container tags found in its tag maps), with the code values
// among the constants listed, and a check that every jump of the compiled code, nested code values
// included, was resolved.
#pragma once

#include <string>
#include <vector>

#include "compiler/support/Compile.h"

namespace orvik {
class SessionInfo;
class var_list_t_;
}  // namespace orvik

namespace orvik::test {

struct CompiledInContext : Compiled {
    // The listing of each code value among the constants, in constant order (a definition's body, a
    // criteria expression, a brace block), each with its own constants and handlers; a criteria
    // expression is listed with the constants of the definition it belongs to.
    std::vector<std::string> codeValues;
    // The first unresolved or misplaced instruction found, or empty (see Unresolved).
    std::string unresolved;
};

// Compile() with the request context `session` (may be null).
CompiledInContext CompileInContext(std::string const& text, SessionInfo* session, int flags = 0,
                                   char const* name = "test.page");

// Describes the first unresolved or misplaced instruction of code[0, length): a loop placeholder
// (bc_resla, bc_reslc), a marker byte (bc_noop, bc_reserved1), a jump still at -1 or landing
// outside the code, an instruction cut off at the end. Code values among `constants` are checked
// the same way. Empty when all is well.
std::string Unresolved(unsigned char const* code, int length, var_list_t_ const* constants);

// Registers a tag value named `name` with code flags `flags` in the session's own tag map.
void RegisterTag(SessionInfo* session, char16_t const* name, unsigned int flags);

}  // namespace orvik::test

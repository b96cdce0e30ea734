// Assignment from an operand that its one holder drops right after.
#pragma once

namespace orvik {

class OPExecState;
class Variant;

// `target` = `source` by value (Variant::OpAssign), for a source that its one holder drops right after
// (an operand popped for the assignment): an array that nothing else reaches, holding only values
// nothing else reaches and that a copy would repeat (plain scalars, such arrays), is moved instead.
void AssignDropped(OPExecState* state, Variant& target, Variant& source);

}  // namespace orvik

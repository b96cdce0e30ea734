// Assignment from an operand that its one holder drops right after, and the hand-over of such an
// operand to the value that refers to it.
#pragma once

namespace orvik {

class OPExecState;
class Variant;

// `target` = `source` by value (Variant::OpAssign), for a source that its one holder drops right after
// (an operand popped for the assignment): an array that nothing else reaches, holding only values
// nothing else reaches and that a copy would repeat (plain scalars, such arrays), is moved instead;
// so is a value that asks to be referred to (a constructor's result, such as a map) and that only
// the operand holds, as referring to it and then dropping it would move it.
void AssignDropped(OPExecState* state, Variant& target, Variant& source);

// Whether a copy of `v` would be `v` over again (a plain scalar, or an array of such values) and `v`
// is reached through nothing but its holder: for an array, as its list's held-alone mark says
// (var_list_t_::MarkHeldAlone), which this leaves alone.
bool HeldAloneValue(Variant const& v);

// Pins every list under `v` (its elements, map values, pair parts, data members and parents, all the
// way down; references are not followed): each gets a block of slots of its own and never shares it
// again. For a value that several threads are about to read in place (a constant, a prototype, a
// shared entry of the site), while only its maker reaches it.
void PinContainers(Variant& v);

// For a `source` counted once, by a holder that drops it right after: gives `target` the content that
// the drop would hand it (as the one referrer of `source`) and answers true; `source` is left null.
// `target` either refers to `source` already, as its only referrer, or is to refer to it now (as a
// returned value's target is) and nothing refers to `source`. Answers false, changing nothing, when
// the drop would do more than that: `source` is a reference, frozen, shared, a native record, or has
// a parent, members, a type name or a child, or a frozen `target` would refuse.
bool HandOverDropped(Variant& target, Variant& source);

}  // namespace orvik

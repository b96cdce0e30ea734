// Script-defined types: define_typep (what a define_type block compiles to) stores a copy of the
// type's body, marked as a type constructor, under the type's name with the ordered list of its own
// and all its ancestors' names; define_prototype registers a value under a name so that calling the
// name makes a copy of it. Both refuse a name the calling context can already call.
#pragma once

namespace orvik {

class TagRegistry;

struct TypeTag {
    static void Register(TagRegistry* registry);
};

}  // namespace orvik

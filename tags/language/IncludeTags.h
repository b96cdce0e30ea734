// Running other script text from a page: include runs a page file and inserts its output, library
// runs one for its definitions and effects only, no_default_output runs its body and drops the
// output, and orvik_process / process compile and run a text of script source.
//
// Nested includes are counted on the thread's root execution state and stop at the site's recursion
// limit, and in any case at kIncludeCeiling, so that a page including itself ends with an error
// instead of exhausting the thread's stack; every include gives its level back however it ends.
#pragma once

namespace orvik {

class TagRegistry;

inline constexpr unsigned int kIncludeCeiling = 200;

struct IncludeTag {
    static void Register(TagRegistry* registry);
};

struct OrvikProcessTag {
    static void Register(TagRegistry* registry);
};

}  // namespace orvik

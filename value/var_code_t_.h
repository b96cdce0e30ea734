// The payload of a tag value ('code'). Only what the value model's lifecycle and rendering use is
// here so far: the description, kind, flags and the back link to the owning value. The kinds that
// own their payload (parsed tag lists, byte code) and everything that runs code come with them.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class Variant;

class var_code_t_ {
public:
    enum Kind : unsigned int { kNone = 0, kSubstitutionTag = 1, kCommandTag = 2, kTagList = 3, kNative = 4, kByteCode = 5 };

    var_code_t_() = default;
    // Copies the description, kind and flags; the owner link is set by the value that takes the copy.
    var_code_t_(var_code_t_ const& other)
        : description(other.description), kind(other.kind), flags(other.flags) {}
    var_code_t_& operator=(var_code_t_ const& other) {
        if (this != &other) {
            description = other.description;
            kind = other.kind;
            flags = other.flags;
        }
        return *this;
    }
    ~var_code_t_() { Init(); }

    // Returns the payload to the empty state.
    void Init() {
        description.remove();
        kind = kNone;
        flags = 0;
    }

    icu::UnicodeString description;
    unsigned int kind = kNone;
    unsigned int flags = 0;
    Variant* owner = nullptr;  // uncounted back link
};

}  // namespace orvik

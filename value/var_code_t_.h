// The payload of a tag value ('code'). So far: the description, kind, flags, the back link to the
// owning value and the native-function kind with its run. The kinds that own their payload (parsed
// tag lists, byte code) and their runs come with them.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPExecState;
class Variant;

class var_code_t_ {
public:
    enum Kind : unsigned int { kNone = 0, kSubstitutionTag = 1, kCommandTag = 2, kTagList = 3, kNative = 4, kByteCode = 5 };

    // A native tag function: the token is the calling execution state.
    using TagFunction = int (*)(void* token, int action);

    var_code_t_() = default;
    // Copies the description, kind and flags; the owner link is set by the value that takes the copy.
    var_code_t_(var_code_t_ const& other)
        : description(other.description), kind(other.kind), flags(other.flags), function(other.function) {}
    var_code_t_& operator=(var_code_t_ const& other) {
        if (this != &other) {
            description = other.description;
            kind = other.kind;
            flags = other.flags;
            function = other.function;
        }
        return *this;
    }
    ~var_code_t_() { Init(); }

    // Returns the payload to the empty state.
    void Init() {
        description.remove();
        kind = kNone;
        flags = 0;
        function = nullptr;
    }

    // Kind 4; the function is shared, never owned.
    void SetCode(TagFunction fn) {
        kind = kNative;
        function = fn;
    }

    // Runs the code in `state`, the child state prepared for the call; the caller is its parent,
    // whose session receives codes and messages. Answers 0 when done, 1 when the call failed.
    int Execute(OPExecState* state, int options);

    icu::UnicodeString description;
    unsigned int kind = kNone;
    unsigned int flags = 0;
    Variant* owner = nullptr;  // uncounted back link
    TagFunction function = nullptr;  // kind 4
};

}  // namespace orvik

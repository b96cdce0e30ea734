// The page compiler object. One is made on the caller's stack for one compilation and is used by
// one thread; many compilations may run at once in different threads, each with its own object.
#pragma once

#include <string>

#include "compiler/PToken.h"
#include "foundation/osError.h"

namespace orvik {

class SessionInfo;

class OrvikPage {
public:
    // The one syntax-error exception: code -9951, message "Expected: ... but got: ..." followed by
    // where it happened.
    class TagSyntaxException : public osException {
    public:
        // `token` is the offending token; its text and start give the place. `name` is the page's
        // name, or a short message of the caller's own; null or empty means no name.
        TagSyntaxException(SessionInfo* session, char const* name, PToken const& token, int expected);

        [[noreturn]] static void Throw(SessionInfo* session, char const* name, PToken const& token, int expected);

        char const* GetDetail() const { return fDetail.c_str(); }
        unsigned GetLine() const { return fLine; }
        unsigned GetPosition() const { return fPosition; }

        // The full message for a detail text at a place.
        static std::string FormatMessage(std::string const& detail, char const* name, unsigned line,
                                         unsigned position);

    private:
        struct Parts {
            std::string detail, message;
            unsigned line = 1, position = 0;
        };
        static Parts Build(char const* name, PToken const& token, int expected);
        explicit TagSyntaxException(Parts const& parts);

        std::string fDetail;
        unsigned fLine = 0;
        unsigned fPosition = 0;
    };

    // Line (from 1) and position of byte offset `n` of `text`; see TagSyntaxException.
    static void GetLineAndPosition(char const* text, unsigned n, unsigned* line, unsigned* position);
    // The text of an expected-code ("end of tag", "a tag name", ...).
    static std::string ExpectedText(int expected);
};

}  // namespace orvik

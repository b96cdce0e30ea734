// Runs page text through the real compiler and the interpreter in a request context: a thread-root
// session with its page variables, and a thread-root execution state whose output is collected.
#pragma once

#include <string>
#include <vector>

#include "common/TestText.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/var_code_t_.h"

namespace orvik::test {

struct PageResult {
    int compile = 0;         // the compiler's answer
    std::string errors;      // syntax errors
    std::string output;      // the page output
    int code = 0;            // the request's result code
    std::string message;     // and message
    unsigned int flags = 0;  // of the page's state after the run
    bool threw = false;      // a runtime error left the interpreter
    std::string thrown;      // its message
    int thrownCode = 0;
};

class PageRunner {
public:
    PageRunner();
    ~PageRunner();

    // Compiles (debug offsets on, so failure messages find positions) and runs the text as the page
    // named `name`.
    PageResult Run(std::string const& text, char const* name = "test.page");

    SessionInfo* Session() const { return fSession.Get(); }
    TExecState& Root() { return fRoot; }

    // Registers a native function tag in the request's tag map; `flags` become the code flags.
    Variant* AddNative(char16_t const* name, var_code_t_::TagFunction fn, unsigned int flags = 0);
    // Compiles `body` as the code of a tag named `name` with the declared parameters (comma
    // separated, "-required" after a name marks it required) and registers it.
    Variant* AddCompiled(char16_t const* name, std::string const& body, unsigned int flags = 0,
                         std::string const& params = std::string());

    // Runs pages as their document (named as the page, with its source), so that failure messages
    // can name file, line and position; and with this error-reporting level (-1: the site's).
    void SetDocument(bool on) { fWithDocument = on; }
    void SetErrorLevel(int level) { fErrorLevel = level; }

    // A page variable's text, "<none>" when missing.
    std::string Var(char16_t const* name);

private:
    StSessionInfo fSession{nullptr};
    TExecState fRoot{nullptr};
    bool fWithDocument = false;
    int fErrorLevel = -1;
};

// A page and the output it must give.
struct PageCase {
    char const* page;
    char const* output;
};

// Runs each case in a fresh runner: it compiles, runs without failure and gives its output.
void RunTable(std::vector<PageCase> const& cases);

}  // namespace orvik::test

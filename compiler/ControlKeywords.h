// The control keywords of the script syntax, defined once: the word, what compiles it where it opens
// a statement, and what closes its structure when it is written with a leading "/". The compiler's
// dispatch (OrvikPageControl.cpp) and the fuzz dictionary's check read this table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik {

// How an opening keyword is compiled.
enum class opControlOpen : std::uint8_t {
    kIf,
    kElse,
    kLoop,
    kIterate,
    kWhile,
    kReturn,
    kHandleError,
    kHandle,
    kProtect,
    kFail,
    kFailIf,
    kAbort,
    kLoopAbort,
    kLoopContinue,
    kDefineTag,
    kDefineType,
    kEncodeSet,
    kDumpCode,
    kSelect,
    kCase,
};

// How "/word" closes a structure; kNone leaves "/word" to the container-tag closer.
enum class opControlClose : std::uint8_t {
    kNone,
    kIf,
    kSelect,
    kLoop,
    kIterate,
    kWhile,
    kHandle,
    kProtect,
    kDefineTag,
    kDefineType,
    kEncodeSet,
};

// X(word, opener, closer). Words compare without case (ASCII letters); a word with a space is one
// token of the lexer.
#define ORVIK_CONTROL_KEYWORDS(X)              \
    X("if", kIf, kIf)                          \
    X("else", kElse, kNone)                    \
    X("else if", kElse, kNone)                 \
    X("loop", kLoop, kLoop)                    \
    X("iterate", kIterate, kIterate)           \
    X("while", kWhile, kWhile)                 \
    X("return", kReturn, kNone)                \
    X("handle_error", kHandleError, kHandle)   \
    X("handle", kHandle, kHandle)              \
    X("protect", kProtect, kProtect)           \
    X("fail", kFail, kNone)                    \
    X("fail_if", kFailIf, kNone)               \
    X("fail if", kFailIf, kNone)               \
    X("abort", kAbort, kNone)                  \
    X("loop_abort", kLoopAbort, kNone)         \
    X("loop_continue", kLoopContinue, kNone)   \
    X("define_tag", kDefineTag, kDefineTag)    \
    X("define_type", kDefineType, kDefineType) \
    X("encode_set", kEncodeSet, kEncodeSet)    \
    X("dump_code", kDumpCode, kNone)           \
    X("select", kSelect, kSelect)              \
    X("case", kCase, kNone)

struct opControlKeyword {
    char const* word;
    opControlOpen open;
    opControlClose close;
};

inline constexpr opControlKeyword kControlKeywords[] = {
#define ORVIK_CONTROL_KEYWORD_ROW(word, open, close) {word, opControlOpen::open, opControlClose::close},
    ORVIK_CONTROL_KEYWORDS(ORVIK_CONTROL_KEYWORD_ROW)
#undef ORVIK_CONTROL_KEYWORD_ROW
};

// The row whose word is exactly the `length` bytes at `text` (ASCII letters without case), or null.
opControlKeyword const* opFindControlKeyword(char const* text, int length);

}  // namespace orvik

// An open control structure of the page compiler. Every statement writes into the innermost record;
// closing a structure moves the record's code, jumps patched and handler records rebased, into the
// record beneath. Records live on the compiler's control stack, one compilation, one thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "compiler/CodeBuffer.h"

namespace orvik {

class var_list_t_;

enum CtrlKind : std::int32_t {
    kCtrlIf = 0,
    kCtrlWhile = 1,
    kCtrlLoop = 2,
    kCtrlIterate = 3,
    kCtrlBase = 4,  // the outermost record of every compiled text
    kCtrlContainer = 5,
    kCtrlHandle = 6,
    kCtrlProtect = 7,
    kCtrlDefinition = 9,  // a tag definition; also the record of a brace block
    kCtrlTypeDefinition = 10,
    kCtrlSelect = 11,
    kCtrlEncoding = 12,
    kCtrlLoopingContainer = 13,
};

inline bool IsLoopKind(std::int32_t kind) {
    return kind == kCtrlWhile || kind == kCtrlLoop || kind == kCtrlIterate || kind == kCtrlLoopingContainer;
}

struct CtrlRec {
    explicit CtrlRec(std::int32_t k);

    std::int32_t kind;
    // Kind-specific bookkeeping; -1 until set.
    std::int32_t slot = -1;         // a local slot of the structure
    std::int32_t jumpOperand = -1;  // offset in the record's code of the operand the closer patches
    std::int32_t bodyStart = -1;    // offset in the record's code where a repeated body starts
    std::int32_t auxA = -1;
    std::int32_t auxB = -1;
    std::int32_t elseSeen = -1;  // 1 once an unconditional alternative was compiled
    // The record's own code; the last buffer is where statements are written.
    std::list<CodeBuffer> code;
    // Handler code waiting to be attached to this record's code.
    std::list<CodeBuffer> handlerCode;
    // Handler records built for code inside this record, relative to the buffer they were built in.
    std::list<handler_rec_t> handlers;
    std::int32_t abortCount = 0;     // loop-abort placeholders written in this record
    std::int32_t continueCount = 0;  // loop-continue placeholders written in this record
    // A tag or type definition's own constant list, which its body compiles into; handed to the
    // definition's code value at the close. Brace blocks keep theirs elsewhere.
    std::unique_ptr<var_list_t_> constants;

    CtrlRec(CtrlRec&&) noexcept;
    CtrlRec& operator=(CtrlRec&&) noexcept;
    ~CtrlRec();
};

}  // namespace orvik

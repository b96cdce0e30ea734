#include "runtime/OPBodyRunner.h"

#include "foundation/osError.h"
#include "runtime/OPExecute.h"
#include "runtime/OPInterp.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

int OPBodyRunner::Run(Variant* output, SessionInfo* session) {
    OPExecState* tag = fTag;
    OPExecState* outer = tag ? tag->parent : nullptr;
    if (!outer || !output) OPThrow(tag, u"state was not valid", -1);
    // A tag whose body already left by a loop exit or a handled failure runs it no more.
    if (tag->flags.load() & kExecUnwinding) return kErrLoopAborted;
    if (outer->stack.empty()) OPThrow(tag, u"not enough operands on the stack", -1);
    Variant* mark = outer->stack.back()->Get();
    if (mark && mark->type == kReferenceType) mark = mark->GetReferenceDeep();
    if (!mark || mark->type != kIntegerType) OPThrow(tag, u"state was not valid", -1);

    // The last pass left the state unlinked and emptied but for the enclosing state's own locals:
    // copied again from it, and the fields a copy leaves alone set as a new state has them.
    OPExecState& body = fBody;
    CloneExecStateAgain(outer, &body);
    body.currentInstruction = 0;
    body.codeValue = outer->codeValue;
    // Code without a code object keeps its named slots in its runner's table: the body lists them
    // from it too, not by scanning all the code at each check.
    body.runSlotNames = outer->runSlotNames;
    body.runSlotNamesOf = outer->runSlotNamesOf;
    body.slotCodeValue = outer->slotCodeValue;
    if (session) body.session = session;
    body.errorLevel = -1;
    body.dataSourceProxy = nullptr;
    body.scopeless = nullptr;
    body.callScope = nullptr;
    body.stackArguments = nullptr;
    body.returnValue = nullptr;
    // The body belongs to the enclosing code, not to a call: it is no boundary for returns.
    body.flags.store((body.flags.load(std::memory_order_relaxed) &
                      ~(kExecCallBoundary | kExecReturning | kExecUnwinding | kExecLoopAborted)) |
                         kExecNestedBody,
                     std::memory_order_relaxed);
    output->SetType(kStringType, tag);
    body.output = output;
    body.pc = static_cast<unsigned int>(mark->value.integer) + 1;
    LinkChildState(tag, &body);
    struct EndPass {
        OPExecState* tag;
        OPExecState* body;
        OPExecState const* outer;
        ~EndPass() {
            UnlinkChildState(tag, body);
            body->parent = nullptr;
            body->ReleaseHeldKeepingRoom(outer);
        }
    } end{tag, &body, outer};
    OPExecuteBytes(&body);
    unsigned int const f = body.flags.load();
    if (f & kExecAborted) return kErrAborted;
    if (f & (kExecLoopAborted | kExecReturning | kExecUnwinding)) return kErrLoopAborted;
    if (f & kExecFailed) return kErrFailed;
    return 0;
}

}  // namespace orvik

// What the value model needs from the layers above it. Values are drawn from and released into the
// pools of the calling thread's execution states, errors are reported on the request context of the
// innermost state, and assignment copies data members through the module interface. The functions
// are declared here so that the value model does not include the executor; their owners define them
// (runtime/OPExecState.cpp, capi/orvik_members.cpp, and the files named at each function below).
#pragma once

#include <unicode/unistr.h>

#include <string>

namespace orvik {

class CharBuffer;
class OPExecState;
class SessionInfo;
class Variant;
class WebInputParams;
class WebOutputParams;
class var_code_t_;
class var_hash_map_t_;

// The calling thread's root execution state, or null when the thread has none.
OPExecState* GetThreadState();

// The state now running on the calling thread: the thread's root followed down its child links.
// Null when the thread has no state.
OPExecState* GetInnermostExecState();

// A null value with reference count 0, from the state's value pool or newly made. A null state
// means the thread's state. The caller takes the first reference.
Variant* NewVariant(OPExecState* state);

// Takes a value whose reference count has dropped to 0 or below and recycles it into the state's
// pools or deletes it; `*slot` becomes null. A value still counted is left alone. A null state
// means the thread's state.
void ReleaseVariant(OPExecState* state, Variant** slot);

// An empty array value with reference count 0, from the state's array pool or newly made.
Variant* NewParamArray(OPExecState* state);

// An empty map payload, from the state's pool of emptied maps or newly made. A null state means the
// thread's state.
var_hash_map_t_* NewEmptyMap(OPExecState* state);

// Reports a refused operation of the value model: stores the code and message on the request context
// of the innermost state and raises that state's failure flag. Does nothing when the thread has no
// execution state.
void ReportValueError(int code, icu::UnicodeString const& message);

// Reports a failure of an operation on the given state: stores the code and message on its request
// context and raises its failure flag. Does nothing for a null state.
void ReportStateError(OPExecState* state, int code, icu::UnicodeString const& message);

// Runs the "ondestroy" member of a custom value from its own member table, in the innermost state of
// the calling thread; a state without a request context borrows the deepest context below the thread's
// root for the call, and a thread without state gets a temporary root for it.
void RunDestroyHook(Variant* value);

// A value flagged kVarNativeRecord (a module's pointer member) is reset or destroyed: the record its
// integer names goes with it (capi/NativeRecords.cpp).
void ReleaseNativeRecord(Variant* value);

// The byte buffer of a bytes value, or null (capi/orvik_bytes.cpp).
CharBuffer* BytesBufferOf(OPExecState* state, Variant const* value);

// Copies the data members of one member table into another by value, leaving out transient members
// (a name beginning with "_" or a value flagged transient). kErrInvalidParam without a state, else 0.
int orvik_copyDataMembers(OPExecState* state, var_hash_map_t_ const* from, var_hash_map_t_* to);

// True for a member that copies and serialisations leave out.
bool orvik_isTransientMember(icu::UnicodeString const& name, Variant const* value);

// ---- Script code the value model runs (runtime/ValueScripts.cpp) --------------------------------

// A state without a request context of its own takes its parent's. Null does nothing.
void InheritRequestContext(OPExecState* state);

// Runs the code of `member` (a frozen code value; anything else runs nothing) as the member call
// `name` of `self` in a new child state of `state`, with the parameter array `params` and the result
// slot `result` (each may be null). A null state means a temporary thread root made for the call.
void RunMemberCall(OPExecState* state, Variant* member, Variant* self, UChar const* name, Variant* params,
                   Variant* result);

// Makes `self` an instance of the script-defined type `typeName`: the type's tag, found in the request
// context of `state`, runs as an instance builder named `name` on `self` in a child state carrying
// `stateFlags`. False, and nothing runs, without a state, a request context or such a tag.
bool BuildCustomInstance(OPExecState* state, Variant* self, icu::UnicodeString const& typeName,
                         UChar const* name, int stateFlags);

// Runs the hook `member` ("onSerialize", "onDeserialize") through the invoker as the call `name` of
// `self` in a new child state of `state` that shares its request context, with `params` and `result`
// (each may be null). Answers the invoker's code.
int InvokeValueHook(OPExecState* state, Variant* member, Variant* self, UChar const* name, Variant* params,
                    Variant* result);

// Runs the type constructor of the script-defined type `typeName` that a value read in the older
// binary form names, in a temporary state of the request context the thread's root context leads to
// (followed down its first children). Nothing when there is no context or the type has no
// constructor.
void RunStoredTypeConstructor(icu::UnicodeString const& typeName);

// Enters the shared member tables (`Prototypes`) as "__prototypes__" into the site session's
// variables, under the session's container lock. Null does nothing.
void PublishPrototypes(SessionInfo* session);

// ---- Services of other layers ------------------------------------------------------------------

// Frees the payload of a parameter or result set value (records/WebInputParams.cpp,
// records/WebOutputParams.cpp). Null does nothing.
void DeleteDBInput(WebInputParams* params);
void DeleteDBOutput(WebOutputParams* params);

// Checks byte code read from a stored form before it is installed (compiler/ByteCodeVerifier.cpp):
// 0 when it is sound, else a negative code with what is wrong in `problem`.
int VerifyStoredCode(var_code_t_ const& code, std::string* problem);

// Adds the native members of built-in type `type` (kNullType ... kDBOutputType) to `table`
// (types/Ops.cpp); a type without native members adds nothing.
void AddBuiltInMembers(unsigned int type, var_hash_map_t_& table);

}  // namespace orvik

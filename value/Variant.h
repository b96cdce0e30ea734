// The dynamic value of the language: every variable, constant, parameter, element, member and
// result is a Variant.
//
// The class is split over several files by concern: lifecycle, parents and referrers (Variant.cpp),
// typed access and setters (VariantAccess.cpp), literals (VariantLiteral.cpp), conversions
// (VariantConvert.cpp), assignment and moving (VariantAssign.cpp), text rendering (VariantRender.cpp),
// operators (VariantOps.cpp), comparison (VariantCompare.cpp), member tables (VariantMembers.cpp),
// custom types (VariantCustom.cpp), the XML writer (VariantSerialize.cpp) and its stream and tree
// readers (VariantDeserialize.cpp, VariantDeserializeTree.cpp). Helpers beside it: hook dispatch
// (VariantHooks.h), walk guards (WalkGuard.h), the XML form's tables (VariantXML.h) and the reader of
// the older binary form (VariantOldStream.h).
//
// Ownership: values are shared by reference count. A holder that keeps a Variant* counts it (Retain,
// or a var_ref_t_) and drops it with Release, which hands the value to ReleaseVariant of an execution
// state at zero; values are made on the heap only through the _New factories or NewVariant.
// A reference value ('ref_') does not count its target; instead the target keeps a list of its
// referrers and, when released, destroyed or reinitialised while shared, moves its content into one of
// them and re-points the others at that one.
//
// Threads: a value is read and changed by one thread at a time. The reference count is atomic and the
// referrer list is guarded by the value's recursive lock, so values may be counted, referred to and
// released from several threads.
#pragma once

#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "value/ValueServices.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"
#include "value/var_ref_t_.h"

struct _xmlTextReader;
typedef struct _xmlTextReader xmlTextReader;
struct _xmlNode;
typedef struct _xmlNode xmlNode;

namespace orvik {

class CharBuffer;
class osCriticalSection;
class SessionInfo;
class Variant;
class var_code_t_;
class WebInputParams;
class WebOutputParams;

// Value type codes: four-character codes as big-endian integers, compared as integers.
constexpr unsigned int FourCharCode(char const (&c)[5]) {
    return (static_cast<unsigned int>(static_cast<unsigned char>(c[0])) << 24) |
           (static_cast<unsigned int>(static_cast<unsigned char>(c[1])) << 16) |
           (static_cast<unsigned int>(static_cast<unsigned char>(c[2])) << 8) |
           static_cast<unsigned int>(static_cast<unsigned char>(c[3]));
}
inline constexpr unsigned int kNullType = FourCharCode("null");       // 0x6E756C6C
inline constexpr unsigned int kStringType = FourCharCode("TEXT");     // 0x54455854
inline constexpr unsigned int kBoolType = FourCharCode("bool");       // 0x626F6F6C
inline constexpr unsigned int kIntegerType = FourCharCode("long");    // 0x6C6F6E67
inline constexpr unsigned int kDecimalType = FourCharCode("doub");    // 0x646F7562
inline constexpr unsigned int kArrayType = FourCharCode("arry");      // 0x61727279
inline constexpr unsigned int kMapType = FourCharCode("map_");        // 0x6D61705F
inline constexpr unsigned int kPairType = FourCharCode("pair");       // 0x70616972
inline constexpr unsigned int kReferenceType = FourCharCode("ref_");  // 0x7265665F
inline constexpr unsigned int kCodeType = FourCharCode("code");       // 0x636F6465
inline constexpr unsigned int kDBInputType = FourCharCode("Inpt");    // 0x496E7074
inline constexpr unsigned int kDBOutputType = FourCharCode("Otpt");   // 0x4F747074
inline constexpr unsigned int kCustomType = FourCharCode("Yers");     // 0x59657273

// Built-in type names.
inline constexpr UChar kNull[] = u"null";
inline constexpr UChar kString[] = u"string";
inline constexpr UChar kBool[] = u"boolean";
inline constexpr UChar kInteger[] = u"integer";
inline constexpr UChar kDecimal[] = u"decimal";
inline constexpr UChar kArray[] = u"array";
inline constexpr UChar kMap[] = u"map";
inline constexpr UChar kPair[] = u"pair";
inline constexpr UChar kReference[] = u"reference";
inline constexpr UChar kCode[] = u"tag";
inline constexpr UChar kCustom[] = u"custom";
inline constexpr UChar kDBInput[] = u"dbinput";
inline constexpr UChar kDBOutput[] = u"dboutput";
inline constexpr UChar kBytesTypeName[] = u"bytes";

// The data member holding a number's formatting options, and the option names.
inline constexpr char kFormattingFlags[] = "op_formatting_flags";
inline constexpr char kFlagPrecision[] = "-precision";
inline constexpr char kFlagScientific[] = "-scientific";
inline constexpr char kFlagDecChar[] = "-decimalchar";
inline constexpr char kFlagPadding[] = "-padding";
inline constexpr char kFlagPadChar[] = "-padchar";
inline constexpr char kFlagGroupChar[] = "-groupchar";
inline constexpr char kFlagPadRight[] = "-padright";
inline constexpr char kFlagHexidecimal[] = "-hexadecimal";

// Bits of Variant::flags.
enum VariantFlags : unsigned int {
    kVarFrozenType = 0x1,       // the type may not change
    kVarFrozenValue = 0x2,      // the value may not be modified
    kVarMovable = 0x4,          // an assignment from this value may move its content
    kVarRunReference = 0x8,     // the reference through which a running tag refers to its target
    kVarKeyword = 0x10,         // a keyword parameter name
    kVarResolvedParam = 0x20,   // produced when a tag's parameters were resolved
    kVarMakeReference = 0x40,   // the next assignment from this value makes the target a reference
    kVarTransient = 0x80,       // a data member that copies leave out
    kVarCodeArray = 0x100,      // an array standing for its first element where a tag is wanted
    kVarTextCached = 0x200,     // `text` holds a valid rendering of a non-string value; of a frozen
                                // string: its text is terminated and final
    kVarConstant = 0x400,       // a constant of compiled code (always with 0x1 and 0x2)
    kVarNoLifeHooks = 0x800,    // a frozen member-tag table without "oncreate" or "ondestroy"
    kVarTraceCalls = 0x1000,    // trace the tag calls made on this value
    kVarShared = 0x2000,        // content goes to the referrers before the value is reinitialised
    kVarPrototype = 0x4000,     // the prototype value of a type
    kVarNativeRecord = 0x8000,  // an integer holding the id of a native record registered for it
};

// The type name as one text kept for the life of the process, for the values of a type made often
// to share instead of each copying it; the same text for the same name. Null when no more names can
// be kept. Values never change or free an interned name.
icu::UnicodeString const* InternTypeName(UChar const* name);
bool IsInternedTypeName(icu::UnicodeString const* name);

// A new text object. ICU's operator new answers null when it gets no memory (the heap's or the
// request's memory account refused it); this throws std::bad_alloc instead.
template <typename... Args>
icu::UnicodeString* NewTextObject(Args&&... args) {
    auto* text = new icu::UnicodeString(std::forward<Args>(args)...);
    if (!text) throw std::bad_alloc();
    return text;
}

// Empties a value's text object for its next use. A large buffer is let go rather than kept: values
// are recycled through the thread's pools, and one that once held a long text would keep it for good.
inline constexpr int32_t kKeptTextCapacity = 256;
inline void EmptyText(icu::UnicodeString& text) {
    if (text.getCapacity() > kKeptTextCapacity)
        text = icu::UnicodeString();
    else
        text.remove();
}

// The built-in name of a type code; "null" for an unknown code.
UChar const* GetBaseName(unsigned int code);

class Variant;

// Tolerant comparison of doubles: -1, 0 or 1 as x1 is less than, equal to within `epsilon` relative
// to the larger operand, or greater than x2.
int fcmp(double x1, double x2, double epsilon);

// Removes the first occurrence of the text, found ignoring case, from the final target of the value's
// reference chain, made a string first. Answers the value it was given.
Variant& operator-=(Variant& v, icu::UnicodeString const& removed);

// The member in the value's own member-tag table, or null (VariantMembers.cpp).
Variant* FindTagMember(Variant* value, icu::UnicodeString const& name);

class Variant {
public:
    // ---- Construction (Variant.cpp). Every constructor starts the reference count at 0 and adds one to
    // sVarCount; the lock is made on first need (GetLock), so a value that never takes it costs none. Values
    // are never copy-constructed: copies are made by assignment.
    Variant();
    // A reference to `target` (a reference to a reference stays a chain); registers with the target.
    // The target's count is not changed. A null target gives a null value.
    explicit Variant(Variant* target);
    explicit Variant(bool b);
    explicit Variant(long long n);
    // A non-zero precision is recorded in the "op_formatting_flags" data member.
    explicit Variant(double d, unsigned int precision = 0);
    // 8-bit text converted by the named ICU converter (null: the process default); length -1: up to
    // the first zero byte.
    Variant(char const* bytes, int length, char const* charset);
    // UTF-16 text; length -1: up to the first zero unit.
    Variant(UChar const* text, int length);
    explicit Variant(icu::UnicodeString const& text);
    // A database parameter or result set, now owned by the value; the type is frozen.
    explicit Variant(WebInputParams* params);
    explicit Variant(WebOutputParams* params);
    Variant(Variant const&) = delete;
    ~Variant();

    // Heap factories: values with reference count 0, destroyed with _Delete (null is ignored).
    static Variant* _New();
    static Variant* _NewRef(Variant* target);
    static Variant* _NewBool(bool b);
    static Variant* _NewDouble(double d, unsigned int precision);
    static Variant* _NewInt(long long n);
    static Variant* _NewChars(char const* bytes, int length, char const* charset);
    static Variant* _NewUChars(UChar const* text, int length);
    static Variant* _NewUString(icu::UnicodeString const& text);
    static Variant* _NewIParams(WebInputParams* params);
    static Variant* _NewOParams(WebOutputParams* params);
    static void _Delete(Variant* v);

    // ---- Counting. Retain adds one; Release subtracts one and at zero hands the value to
    // ReleaseVariant(state, ...) (null state: the thread's state). Both are atomic.
    void Retain() { refCount.fetch_add(1, std::memory_order_relaxed); }
    void Release(OPExecState* state) {
        // Exactly one holder sees the count reach zero; only it hands the value on.
        if (refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
            Variant* self = this;
            ReleaseVariant(state, &self);
        }
    }
    int GetRefCount() const { return refCount.load(std::memory_order_acquire); }

    // ---- Lifecycle and structure (Variant.cpp).
    // Resets to null without changing identity, count, referrers or lock: runs a custom value's
    // destroy callback, drops parent, members, type name and payload, clears the flags, empties (but
    // keeps) the text object. A value flagged kVarShared first hands its content to its referrers.
    void Init();
    // Destroys a value whose reference count is 0; otherwise nothing.
    void Dispose();
    // Moves the content into a referrer and re-points the other referrers at it; this value is left
    // null. Nothing when there is no referrer.
    void SurrenderToReference();
    // The referrer list; both take the value's lock.
    void AddReferenced(Variant* referrer);
    void RemoveReferenced(Variant* referrer);
    bool HasReferrers() const;
    // The value's recursive lock, made on first need; threads that ask at once get the same lock.
    osCriticalSection& GetLock() const;
    // The parent (custom-type inheritance), made empty on demand; a reference without a parent of its
    // own answers its target's; null has none.
    Variant* GetParent();
    Variant* GetParent() const;
    // The parent link as it stands, made nowhere. Parents and member tables that a lookup makes on
    // demand are published under the value's lock with release order, because a constant of cached
    // code is read by several threads at once; walks that do not take the lock read them through
    // this (acquire order).
    Variant* ParentLink() const { return std::atomic_ref<Variant*>(parent).load(std::memory_order_acquire); }
    // Whether this value or any up its parent chain (parents are made on the way) has the type name.
    // A null or empty name and "null" always match.
    bool IsA(UChar const* name) const;
    bool IsEmpty() const;
    // The type name of the final target of the reference chain.
    UChar const* GetTypeName() const;
    // Stores a copy of the custom type name; the type code is not changed.
    void SetTypeName(UChar const* name);
    // Stores a name InternTypeName made: shared, not copied.
    void SetTypeName(icu::UnicodeString const* interned);
    // For code that changes a value's content directly: true, with kErrFrozen and a message on the
    // innermost state's request, when the value is frozen.
    bool RefuseIfFrozenValue(char const* operation) const;

    // ---- References (VariantAccess.cpp).
    // The immediate target of a reference, else null.
    Variant* GetReference() {
        return type == kReferenceType ? static_cast<Variant*>(value.payload) : nullptr;
    }
    Variant* GetReference() const {
        return type == kReferenceType ? static_cast<Variant*>(value.payload) : nullptr;
    }
    // The final target of the reference chain; the value itself when it is no reference.
    Variant* GetReferenceDeep() const {
        return type == kReferenceType ? FollowReferences() : const_cast<Variant*>(this);
    }

    // ---- Typed access (VariantAccess.cpp). Never converts: the payload of the wanted type found on
    // the value, its reference target or its nearest parent of that type, else null. The writable
    // forms refuse a frozen value (kErrFrozen on the innermost state's request, null answered); the
    // const forms give read-only views.
    var_list_t_ const* GetArray() const;
    var_list_t_* GetArray();
    var_hash_map_t_ const* GetMap() const;
    var_hash_map_t_* GetMap();
    var_pair_t_ const* GetPair() const;
    var_pair_t_* GetPair();
    var_code_t_ const* GetCode() const;
    var_code_t_* GetCode();
    WebInputParams const* GetDBInput() const;
    WebInputParams* GetDBInput();
    WebOutputParams const* GetDBOutput() const;
    WebOutputParams* GetDBOutput();

    // ---- Setters (VariantAccess.cpp). Refuse a frozen value, and a type change of a frozen type,
    // with kErrFrozen and a message on the innermost state's request; a refused value is unchanged.
    void SetBool(bool b);
    void SetInt64(long long n);
    // A non-zero precision appends one ("-precision", precision) pair to the formatting options.
    void SetDouble(double d, unsigned int precision);
    // Writes the text into the string found on the value, its reference target or a parent; else the
    // value becomes a string. Length -1: up to the first zero unit. Answers this value.
    Variant* SetString(UChar const* text, int length);
    // SetString of `length` (>= 0) units with the text terminated, as a frozen string's first rendering
    // leaves it, so that once frozen it is read without its lock. A bare null (a value just made: no
    // flags, parent, members or type name) becomes the string without the checks and clearing a value
    // in use needs.
    void SetTerminatedString(UChar const* units, int32_t length, OPExecState* state) {
        if (type == kNullType && flags.load(std::memory_order_relaxed) == 0 && !ParentLink() &&
            !dataMembers && !tagMembers && !typeName) {
            child = nullptr;
            value.integer = 0;
            if (!text) text = NewTextObject();
            text->setTo(units, length);
            type = kStringType;
            text->getTerminatedBuffer();
            return;
        }
        SetString(units, length);
        GetString(state);
    }
    // Makes the value a reference to `target` (a reference target keeps its chain). A target that is
    // this value, or whose chain passes through it, is refused without change.
    void SetReference(Variant* target);

    // ---- Byte strings (VariantAccess.cpp): values of the type named "bytes", whose bytes lie in a
    // buffer the type keeps (BytesBufferOf). SetBytes converts the value to that type (which needs the
    // type's tag in the state's request context), then refuses a frozen value, then holds exactly
    // the bytes. GetBytes and GetBytesLength answer the buffer of a value that IsA "bytes", else null
    // and 0.
    void SetBytes(OPExecState* state, char const* bytes, int length);
    char const* GetBytes(OPExecState* state) const;
    int GetBytesLength(OPExecState* state) const;

    // ---- Literals (VariantLiteral.cpp). Sets `target` from literal text: hexadecimal or decimal
    // integer, decimal with its precision, boolean, else string (converted with length and charset).
    // `text` must be zero-terminated.
    static void Make(Variant* target, char const* text, int length, char const* charset);

    // ---- Assignment and moving (VariantAssign.cpp).
    // Assignment by value: deep copies of containers, parents and data members; a source flagged
    // kVarMakeReference makes this value a reference, one flagged kVarMovable is moved. Answers this.
    Variant& OpAssign(OPExecState* state, Variant const& source);
    // Moves the whole content of `source` into this value and leaves the source null; with `repoint`
    // every referrer of the source is re-pointed here.
    void Steal(Variant& source, bool repoint);
    // Guard for code that assigns values without a state: writes a line asking for a report, then
    // assigns in the innermost state (nothing when the thread has none).
    Variant& operator=(Variant const& source);

    // ==== Conversions, renderings, operators and comparison ==========================================
    // Custom values take part through their hook members ("onconvert", "oncompare", the operator
    // symbols and ">>"), which run in the given state or, where none is given, in the innermost state
    // of the thread. Containers that reach themselves through references are walked once: a value met
    // again inside its own rendering renders as its type name, and inside its own comparison compares
    // unequal and unordered.

    // -- Conversions (VariantConvert.cpp). The getters never change the value and report nothing.
    bool GetBool() const;
    double GetDouble() const;
    long long GetInt64() const;
    // Converts in place to the type code. The state supplies the parts of a new pair (null: the
    // innermost state). A frozen type refuses a change of type (kErrFrozen). Conversion to a reference, a
    // parameter or result set or an unknown code is refused without change (kErrInvalidParam, not reported).
    int SetType(unsigned int code, OPExecState* state);
    // Converts in place to the type of the given name (compared without case): a value that has it
    // already is unchanged; otherwise the value is cleared and, when a tag of that name is found in the
    // state's request context, the tag builds an instance into it (for a custom type: its name,
    // parents, members and creation hook) in a child state whose flags get `stateFlags`. An unknown
    // name, or no state or request context, leaves the value null. A frozen type refuses (kErrFrozen).
    int SetType(OPExecState* state, UChar const* name, int stateFlags);
    // Makes the value a pair of the two values (null leaves a part empty), counted; old parts are
    // released into `state`. No frozen checks.
    void SetPair(OPExecState* state, Variant* first, Variant* second);
    void SetPair(OPExecState* state, var_ref_t_& first, var_ref_t_& second);

    // -- Text rendering (VariantRender.cpp). The state may be null. The value's lock is held while a
    // rendering is built; numbers, booleans and frozen values keep their rendering until they change.
    // The string rendering, zero-terminated, valid until the value changes or is rendered again.
    // Throws osException (kErrSyntax) when the "op_formatting_flags" member of a number is not an array.
    UChar const* GetString(OPExecState* state) const;
    // The typed rendering (containers spelled out with their elements, login pairs masked): the text
    // object of this value or of the string value that supplies its text.
    icu::UnicodeString* GetStringT(OPExecState* state) const {
        // A string's text is its text object as it stands: nothing is rendered, so nothing to lock.
        if (type == kStringType && text) return text;
        return GetStringTRest(state);
    }
    // A text object the caller may edit in place: a string's own text, else a rendering in this
    // value's text. A frozen value is refused (kErrFrozen) and answers its text unrendered, which the
    // caller must not change; a frozen string reached through a reference or a parent is refused
    // too, and the caller gets this value's own text instead.
    icu::UnicodeString* GetStringTNC(OPExecState* state);
    // Renders the value and keeps that text as its rendering from now on.
    void CacheStringvalue();

    // -- Operators (VariantOps.cpp). Binary forms write into `result`, a fresh null value, and are
    // given the final targets of the operands' reference chains; unary forms get their operand as it
    // is. Compound forms change the final target of this value's chain and answer this value.
    // Integer arithmetic wraps around. Division and remainder by zero report kErrDivideByZero on the state
    // (null: the innermost state) and leave the result or target unchanged.
    static void OpPlus(OPExecState* state, Variant* result, Variant const& a, Variant const& b);
    static void OpSub(OPExecState* state, Variant* result, Variant const& a, Variant const& b);
    static void OpMul(OPExecState* state, Variant* result, Variant const& a, Variant const& b);
    static void OpDiv(OPExecState* state, Variant* result, Variant const& a, Variant const& b);
    static void OpMod(OPExecState* state, Variant* result, Variant const& a, Variant const& b);
    static void OpPos(OPExecState* state, Variant* result, Variant const& a);
    static void OpNeg(OPExecState* state, Variant* result, Variant const& a);
    Variant& OpPlusEq(OPExecState* state, Variant const& right);
    Variant& OpSubEq(OPExecState* state, Variant const& right);
    Variant& OpMulEq(OPExecState* state, Variant const& right);
    Variant& OpDivEq(OPExecState* state, Variant const& right);
    Variant& OpModEq(OPExecState* state, Variant const& right);
    // What += of a plain integer (no parent, members or flags) does to a writable string: its
    // decimal text appended to the final target of this value's chain. False, changing nothing, when
    // that target is no plain writable string; += then takes the general way.
    bool AppendInteger(long long n);
    // Whether this value (the container) contains the item.
    bool OpContains(OPExecState* state, Variant const& item) const;

    // -- Comparison (VariantCompare.cpp). Decimals compare with a relative tolerance of 2^-52, text
    // without case. The state may be null.
    bool OpEquals(OPExecState* state, Variant const& other) const;
    // Equality with a zero-terminated text; a pair stands for its first part.
    bool OpEquals(OPExecState* state, UChar const* text) const;
    bool OpLT(OPExecState* state, Variant const& other) const;
    bool OpGT(OPExecState* state, Variant const& other) const;
    // Guard for code that compares values without a state: writes a line asking for a report, then
    // compares in the innermost state (false when the thread has none).
    bool operator==(Variant const& other) const;

    // ==== Members, member dispatch and custom-type hooks (VariantMembers.cpp, VariantCustom.cpp).
    // Member tables are 'map_' values keyed without case. Values of the built-in types (except
    // booleans and decimals, which keep tables of their own) share the table of their type, published
    // copy-on-write: an addition replaces the whole table, and every value of the type sees the new
    // one at its next lookup. Tables that a lookup makes on demand are made under the value's lock.

    // Fills the shared member tables of the built-in types and publishes the prototypes map as the
    // session variable "__prototypes__". Called while a site starts; calling it again re-adds every
    // native member.
    static void InitNativeTypes(SessionInfo* session);
    // Gives a value of a built-in type its member-tag table: the shared table of its type, or for a
    // boolean or decimal an empty table of its own when it has none.
    void InitNativeTypeMembers() const;
    // The member-tag table (a reference answers its target's); made on demand, and a value without a
    // table of its type gets an empty one that is no map. A shared table stays valid until this
    // thread looks members up again after the table was replaced.
    Variant* GetTagMembers();
    Variant* GetTagMembers() const;
    // The data-member table (a reference answers its target's), made as an empty map on demand.
    Variant* GetDataMembers();
    Variant* GetDataMembers() const;
    // Member lookups. None reports anything; a miss answers null. The deep forms follow a reference
    // chain to its target, then walk up the parents (made on the way, except under a null value).
    Variant* FindTagMemberShallow(icu::UnicodeString const& name, bool useUnknownTag);
    Variant* FindTagMemberDeep(icu::UnicodeString const& name, bool useUnknownTag);
    Variant* FindDataMemberShallow(icu::UnicodeString const& name);
    Variant* FindDataMemberDeep(icu::UnicodeString const& name);
    // Stores the member (counted) under the name in the member-tag table of the final target; for a
    // built-in type that is the shared table (frozen once published: a copy with the member replaces
    // it), which then holds it for every value of the type. A table that is no map, or a frozen one
    // of another value (kErrFrozen), takes nothing.
    void AddTagMember(icu::UnicodeString const& name, Variant* member);
    void AddDataMember(icu::UnicodeString const& name, Variant* member);
    // Member dispatch: finds the member tag `name` on this value (with `deep`, up its parents; with
    // `useUnknownTag`, falling back to "_unknowntag") and runs it in a child state of `state` with
    // this value as self, `params` (an array value or null) and `result` as the return target. A
    // miss answers false and, with `reportMissing`, sets kErrTagNotFound on the state's request. Answers true
    // when a member ran, and also when this value's own table is no map (nothing runs then).
    bool RunTagMember(icu::UnicodeString const& name, OPExecState* state, Variant* result, Variant* params,
                      bool deep, bool useUnknownTag, bool reportMissing);

    // Custom-type hooks. Runs the "onCreate" members of a new instance, from the top of its parent
    // chain down.
    void CustomInit(OPExecState* state);
    // Runs "onconvert" with the wanted type's name into `result`; true when a hook ran.
    bool CustomTryConvert(OPExecState* state, Variant* result, UChar const* wantedTypeName) const;
    // Runs the operator member `symbol` of `self` with `operand` as its one parameter (null leaves the
    // parameter empty) into `result`; true when one ran.
    static bool CustomTryOp(OPExecState* state, UChar const* symbol, Variant* self, Variant* operand,
                            Variant* result);

    // ---- XML form (VariantSerialize.cpp, VariantDeserialize.cpp). The state runs the custom-type
    // hooks (null: the innermost state of the thread).
    // Appends the value's XML text to `out`, UTF-8 without a declaration. Without the outer element a
    // built-in value leaves out its own start and end tags; custom values and references keep theirs.
    // A value that has no XML form, or that is met again inside its own writing, writes nothing.
    void Serialize(OPExecState* state, CharBuffer& out, bool withOuterElement) const;
    // Reads the value element on which the reader stands into this value and leaves the reader on
    // that element's end (on the element itself when it is empty). Reports nothing: unknown elements
    // are skipped, missing texts give defaults, and a reader error just ends the reading.
    void Deserialize(OPExecState* state, xmlTextReader* reader);
    // The same over a parsed document: `node` is the value's element. Text nodes between elements are
    // ignored; an element's text is its first child when that is a text or CDATA node.
    void Deserialize(OPExecState* state, xmlNode const* node);

    // ---- Fields, in layout order. Read and written directly by the executor and the module interface.
    union Payload {
        bool boolean;
        long long integer;
        double decimal;
        void* payload;  // container, code, parameter set, reference target or custom payload
    };
    Payload value;
    void (*customDestructor)(Variant*);  // destroy callback of a custom value ('Yers')
    unsigned int type;
    icu::UnicodeString* typeName;          // owned unless interned (IsInternedTypeName); the custom type name
    mutable icu::UnicodeString* text;      // owned; a string's text, or the cached rendering
    mutable Variant* parent;               // counted
    Variant* child;                        // uncounted back link from a parent
    Variant* dataMembers;                  // counted, type 'map_'
    Variant* tagMembers;                   // counted, type 'map_'
    std::atomic<unsigned int> flags;       // VariantFlags; a shared constant's rendering marks it cached
    mutable osCriticalSection* lock;       // owned, recursive; made by GetLock, published atomically
    Variant* firstReferrer;                // uncounted
    Variant* secondReferrer;               // uncounted
    std::vector<Variant*>* moreReferrers;  // owned; made when a third referrer registers
    std::atomic<std::int32_t> refCount;

    // Values alive in the process; diagnostic only. Each thread counts into a slot of its own (a value
    // freed on another thread than its maker's counts down there), and load() sums the slots, so
    // making and freeing values touches no shared counter.
    class Counter {
    public:
        int load() const;
        void Add(int delta);
    };
    static Counter sVarCount;

private:
    // Publishing and reading a link made on demand (see ParentLink).
    static void PublishLink(Variant*& link, Variant* target) {
        std::atomic_ref<Variant*>(link).store(target, std::memory_order_release);
    }
    static Variant* LoadLink(Variant* const& link) {
        return std::atomic_ref<Variant*>(const_cast<Variant*&>(link)).load(std::memory_order_acquire);
    }
    void Clear();  // every field empty, no lock yet, count 0
    // A scalar or reference without parent, members or type name, not shared (`f`: its flags):
    // clearing it runs no code, so it needs no hold, and ClearPlain does it.
    bool ClearsPlainly(unsigned int f) const {
        return (type == kNullType || type == kBoolType || type == kIntegerType || type == kDecimalType ||
                type == kStringType || type == kReferenceType) &&
               !parent && !dataMembers && !tagMembers && !typeName && !(f & kVarShared);
    }
    // What Init does for such a value: null, no flags, no text, away from a reference's target.
    void ClearPlain(unsigned int f) {
        if (type == kReferenceType) {
            if (Variant* target = static_cast<Variant*>(value.payload)) target->RemoveReferenced(this);
        }
        child = nullptr;
        if (f != 0) flags.store(0, std::memory_order_relaxed);
        if (text) EmptyText(*text);
        type = kNullType;
        value.integer = 0;
        customDestructor = nullptr;
    }
    Variant* FollowReferences() const;
    Variant& OpPlusEqGeneral(OPExecState* state, Variant& target, Variant const& right);
    Variant& AssignGeneral(OPExecState* state, Variant const& source);  // OpAssign past its plain scalars
    // Drops the rendering mark after a change (the atomic write only when the mark is set).
    void ForgetRendering() {
        if (flags.load(std::memory_order_relaxed) & kVarTextCached) flags.fetch_and(~kVarTextCached);
    }
    Variant* FindTypedDeep(unsigned int code) const;
    bool RefuseIfFrozenType(char const* operation) const;
    void ReportFrozen(bool frozenType, char const* operation) const;
    void RecordPrecision(unsigned int precision);
    void MakeEmptyPayload(unsigned int code, OPExecState* state);
    void FreePayload(unsigned int code, Payload payload, void (*destructor)(Variant*));
    void HandOverContent();
    void ForceRepoint(Variant* target);

    // Conversions, renderings and comparison (see the section above).
    icu::UnicodeString& TextObject() const;  // the text object, made empty on first use
    // Appends the string rendering of a number or boolean without parent or formatting options (or
    // its kept rendering), leaving the value untouched; false, appending nothing, for any other value.
    bool AppendPlainRendering(icu::UnicodeString& out) const;
    bool IsTextCached() const;
    UChar const* CachedText() const;
    void MarkTextCached() const;
    void MarkCachedIfFrozen() const;
    Variant const* StringSource() const;  // the string value that supplies this value's text, or null
    icu::UnicodeString* GetStringTRest(OPExecState* state) const;  // GetStringT of any other value
    icu::UnicodeString* SharedMapText(OPExecState* state) const;
    bool TextFromConvertHook(OPExecState* state, OPExecState* resultState) const;
    void FormatNumber(OPExecState* state) const;
    void RenderTyped(icu::UnicodeString& out, OPExecState* state, bool mask) const;
    bool Ordered(OPExecState* state, Variant const& other, int sign) const;  // sign -1: less, 1: greater

    friend class var_hash_map_t_;
};

}  // namespace orvik

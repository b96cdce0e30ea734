// The operators of the language on values: + - * / % in their binary, unary and compound forms, the
// removal of text from a string, and containment (>>).
#include <charconv>
#include <new>

#include "foundation/osCriticalSection.h"
#include "foundation/osError.h"
#include "text/u_caseIndexOf.h"
#include "value/SharedMap.h"
#include "value/TextAppend.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantHooks.h"

namespace orvik {

namespace {

using icu::UnicodeString;

UChar const kDivideByZero[] = u"Attempt to divide by zero.";

// 64-bit integer arithmetic wraps around; computed unsigned so that no overflow is undefined.
long long WrapAdd(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}
// The smallest integer minus 1 gives the largest.
long long WrapSub(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) - static_cast<unsigned long long>(b));
}
// Keeps the low 64 bits of the product: 2^62 times 4 is 2^64 and gives 0.
long long WrapMul(long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) * static_cast<unsigned long long>(b));
}
// The smallest integer has no positive counterpart and comes back unchanged.
long long WrapNeg(long long a) {
    return static_cast<long long>(0ull - static_cast<unsigned long long>(a));
}
// The smallest integer divided by -1 gives itself and leaves no remainder; the processor would trap.
long long WrapDiv(long long a, long long b) {
    // `b` must not be 0; the operators test for that before they call. The quotient is cut toward
    // zero, so -7 / 2 gives -3.
    return b == -1 ? WrapNeg(a) : a / b;
}
long long WrapMod(long long a, long long b) {
    // The same precondition as WrapDiv. The remainder takes the sign of `a`: -7 % 3 gives -1.
    return b == -1 ? 0 : a % b;
}

bool IsType(Variant const& v, unsigned int code) {
    return v.type == code;
}
bool Either(Variant const& a, Variant const& b, unsigned int code) {
    return a.type == code || b.type == code;
}

// Marks the result as a keyword when either operand is one, and never clears the mark. It has to
// come after the result is stored.
void CarryKeyword(Variant* result, Variant const& a, Variant const& b) {
    if ((a.flags | b.flags) & kVarKeyword) result->flags |= kVarKeyword;
}

// The callers pass a string built separately from the target, so a target that is also an operand
// has been read completely before it changes here.
void StoreString(Variant* target, UnicodeString const& s, OPExecState* state) {
    target->SetType(kStringType, state);
    target->SetString(s.getBuffer(), s.length());
}

// `text` without the first occurrence of `pattern`, found ignoring case; an empty pattern removes
// nothing.
UnicodeString RemoveFirst(UnicodeString text, UnicodeString const& pattern) {
    // Removing "L" from "Hello" leaves "Helo": the first match goes, and the rest keeps its case.
    int const at = u_caseIndexOf(text, pattern.getBuffer(), 0, pattern.length(), 0, text.length());
    if (at >= 0) text.remove(at, pattern.length());
    return text;
}

UnicodeString Repeated(UnicodeString const& unit, long long count) {
    UnicodeString out;
    if (unit.isEmpty() || count <= 0) return out;
    // Tested before the multiplication so that the 32-bit length cannot overflow: a unit of 3
    // characters may repeat at most 715827882 times.
    if (count > INT32_MAX / unit.length()) throw std::bad_alloc();
    int32_t const total = static_cast<int32_t>(count) * unit.length();
    // Reserves the full length at once so that the appends need not grow the buffer. getBuffer
    // opens the string for direct writing, and releaseBuffer(0) must close it, still empty, before
    // append may be used.
    if (out.getBuffer(total) == nullptr) throw std::bad_alloc();
    out.releaseBuffer(0);
    for (long long i = 0; i < count; ++i) out.append(unit);
    // A failed append marks the string as bogus instead of throwing, so the failure is turned into
    // an exception here.
    if (out.isBogus()) throw std::bad_alloc();
    return out;
}

// Builds a new string, which leaves the renderings of both operands unchanged.
UnicodeString Concat(Variant const& a, Variant const& b, OPExecState* state) {
    UnicodeString s(*a.GetStringT(state));
    s.append(*b.GetStringT(state));
    return s;
}

// Asks a custom left operand for its own operator; a null `b` stands for the unary form. False
// means that the built-in rules apply. A custom value on the right alone is not asked.
bool TryOp(OPExecState* state, UChar const* symbol, Variant const& a, Variant const* b, Variant* result) {
    return a.type == kCustomType &&
           Variant::CustomTryOp(state, symbol, const_cast<Variant*>(&a), const_cast<Variant*>(b), result);
}

// The compound operator member of a custom target; its result is not used.
bool TryDiscarded(OPExecState* state, UChar const* symbol, Variant const& t, Variant const& r) {
    Variant discarded;
    return TryOp(state, symbol, t, &r, &discarded);
}

// Division and remainder by zero: kErrDivideByZero on the state's request, failure flag raised.
void DivideByZero(OPExecState* state) {
    ReportStateError(state != nullptr ? state : GetInnermostExecState(), kErrDivideByZero,
                     UnicodeString(kDivideByZero));
}

bool IsNumericOrNull(Variant const& v) {
    return v.type == kDecimalType || v.type == kIntegerType || v.type == kNullType;
}

// Compound operators write to the value at the end of a chain of references, but return the value
// they were called on.
Variant& FinalTarget(Variant& v) {
    return *v.GetReferenceDeep();
}

}  // namespace

// The order of the tests ranks the types: after two integers and a custom left operand, text wins
// over decimal and decimal over integer. So "1" + 2 gives "12", and 1 + 2.5 gives 3.5. Operands
// with no string or number among them are joined as text.
void Variant::OpPlus(OPExecState* state, Variant* result, Variant const& a, Variant const& b) {
    if (IsType(a, kIntegerType) && IsType(b, kIntegerType)) {
        result->SetInt64(WrapAdd(a.value.integer, b.value.integer));
    } else if (TryOp(state, u"+", a, &b, result)) {
        CarryKeyword(result, a, b);
    } else if (Either(a, b, kStringType)) {
        StoreString(result, Concat(a, b, state), state);
        CarryKeyword(result, a, b);
    } else if (Either(a, b, kDecimalType)) {
        result->SetDouble(a.GetDouble() + b.GetDouble(), 0);
    } else if (Either(a, b, kIntegerType)) {
        result->SetInt64(WrapAdd(a.GetInt64(), b.GetInt64()));
    } else {
        StoreString(result, Concat(a, b, state), state);
        CarryKeyword(result, a, b);
    }
}

void Variant::OpSub(OPExecState* state, Variant* result, Variant const& a, Variant const& b) {
    // Subtracting text removes its first occurrence from the left operand's text. Used when either
    // side is a string, and also when neither side is a number.
    auto removal = [&] {
        UnicodeString const from(a.GetString(state));
        StoreString(result, RemoveFirst(from, *b.GetStringT(state)), state);
        CarryKeyword(result, a, b);
    };
    if (IsType(a, kIntegerType) && IsType(b, kIntegerType)) {
        result->SetInt64(WrapSub(a.value.integer, b.value.integer));
    } else if (TryOp(state, u"-", a, &b, result)) {
        CarryKeyword(result, a, b);
    } else if (Either(a, b, kStringType)) {
        removal();
    } else if (Either(a, b, kDecimalType)) {
        result->SetDouble(a.GetDouble() - b.GetDouble(), 0);
    } else if (!Either(a, b, kIntegerType)) {
        removal();
    } else {
        result->SetInt64(WrapSub(a.GetInt64(), b.GetInt64()));
    }
}

void Variant::OpMul(OPExecState* state, Variant* result, Variant const& a, Variant const& b) {
    if (IsType(a, kIntegerType) && IsType(b, kIntegerType)) {
        result->SetInt64(WrapMul(a.value.integer, b.value.integer));
    } else if (TryOp(state, u"*", a, &b, result)) {
        // A custom member's result is kept as it is, apart from the keyword mark added from the
        // operands.
        CarryKeyword(result, a, b);
    } else if (Either(a, b, kDecimalType)) {
        result->SetDouble(a.GetDouble() * b.GetDouble(), 0);
    } else if (IsType(a, kStringType) && IsType(b, kIntegerType)) {
        StoreString(result, Repeated(*a.GetStringT(state), b.value.integer), state);
        CarryKeyword(result, a, b);
    } else {
        result->SetInt64(WrapMul(a.GetInt64(), b.GetInt64()));
    }
}

void Variant::OpDiv(OPExecState* state, Variant* result, Variant const& a, Variant const& b) {
    // Comes first because WrapDiv would trap on a zero divisor. A custom left operand skips the
    // test, so its own member gets to see the zero.
    if (!IsType(a, kCustomType) && IsNumericOrNull(b) && b.GetDouble() == 0.0) {
        DivideByZero(state);
    } else if (IsType(a, kIntegerType) && IsType(b, kIntegerType)) {
        result->SetInt64(WrapDiv(a.value.integer, b.value.integer));
    } else if (TryOp(state, u"/", a, &b, result)) {
        // the member's result stands
    } else if (Either(a, b, kDecimalType)) {
        // One decimal operand is enough: 7 / 2 gives 3, but 7 / 2.0 gives 3.5.
        result->SetDouble(a.GetDouble() / b.GetDouble(), 0);
    } else {
        // Reached with other types, such as strings or booleans, and when a custom operand has no
        // member for this. The divisor has to be converted before it can be tested for zero.
        long long const divisor = b.GetInt64();
        if (divisor == 0) {
            DivideByZero(state);
        } else {
            result->SetInt64(WrapDiv(a.GetInt64(), divisor));
        }
    }
}

void Variant::OpMod(OPExecState* state, Variant* result, Variant const& a, Variant const& b) {
    // The member is asked before the zero test, so a custom type decides for itself what a zero
    // divisor means.
    if (TryOp(state, u"%", a, &b, result)) return;
    // Remainders are computed on integers even for decimal operands, so the test is on the
    // converted divisor.
    long long const divisor = b.GetInt64();
    if (divisor == 0) {
        DivideByZero(state);
        return;
    }
    result->SetInt64(WrapMod(a.GetInt64(), divisor));
}

void Variant::OpPos(OPExecState* state, Variant* result, Variant const& a) {
    if (TryOp(state, u"+", a, nullptr, result)) return;
    if (IsType(a, kDecimalType)) {
        result->SetDouble(a.value.decimal, 0);
    } else if (IsType(a, kIntegerType)) {
        result->SetInt64(a.value.integer);
    } else {
        // Anything but a number is taken as text and gets a plus sign in front: "5" becomes "+5".
        UnicodeString s(u'+');
        s.append(*a.GetStringT(nullptr));
        StoreString(result, s, state);
    }
}

void Variant::OpNeg(OPExecState* state, Variant* result, Variant const& a) {
    if (TryOp(state, u"-", a, nullptr, result)) return;
    if (IsType(a, kDecimalType)) {
        result->SetDouble(-a.value.decimal, 0);
    } else if (IsType(a, kIntegerType)) {
        result->SetInt64(WrapNeg(a.value.integer));
    } else {
        // Negating a name makes a keyword parameter name: -name and -"name" both give "-name".
        UnicodeString const& rendering = *a.GetStringT(nullptr);
        UnicodeString s;
        // A sign already there is not doubled, but the result is still marked as a keyword below.
        if (!rendering.startsWith(UnicodeString(u'-'))) s.append(u'-');
        s.append(rendering);
        StoreString(result, s, state);
        result->flags |= kVarKeyword;
    }
}

namespace {

// Appends the text of the string `r` to the writable string `t`. A frozen right operand may be a
// constant that other threads render at the same time: its text is read under its lock. Answers
// false when `r` is empty.
[[gnu::noinline]] bool AppendText(Variant& t, Variant const& r) {
    UnicodeString& dest = t.text ? *t.text : *(t.text = NewTextObject());
    // Appending a string to itself needs a copy, because the source would change while it is read.
    // No lock is taken, as the target is writable.
    if (&r == &t) {
        if (dest.isEmpty()) return false;
        UnicodeString const copy(dest);
        dest.append(copy);
        return true;
    }
    // The acquire load keeps the reads of `r.text` below from moving ahead of the test of the
    // mark.
    unsigned int const rf = r.flags.load(std::memory_order_acquire);
    // A constant marked as rendered has its text terminated and final: nobody writes it any more.
    if ((rf & kVarFrozenValue) && !(rf & kVarTextCached)) {
        // Held until the return, so the text is tested and copied under the same lock.
        osCriticalSectionGuard hold(r.GetLock());
        if (!r.text || r.text->isEmpty()) return false;
        AppendUChars(dest, *r.text);
        return true;
    }
    if (!r.text || r.text->isEmpty()) return false;
    AppendUChars(dest, *r.text);
    return true;
}

}  // namespace

Variant& Variant::OpPlusEq(OPExecState* state, Variant const& right) {
    // Integer plus integer first, with nothing else to look at: neither can be a reference.
    if (type == kIntegerType && right.type == kIntegerType &&
        !(flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached))) [[likely]] {
        // Written directly, without ForgetRendering: the test above has ruled out a cached
        // rendering.
        value.integer = WrapAdd(value.integer, right.value.integer);
        return *this;
    }
    // Both sides are resolved here, so the general path works on final values and can recognise
    // the same value on both sides by its address.
    return OpPlusEqGeneral(state, FinalTarget(*this), *right.GetReferenceDeep());
}

// `t` is the resolved target and `r` the resolved right operand, while `*this` may still be a
// reference to `t`; it is what gets returned.
[[gnu::noinline]] Variant& Variant::OpPlusEqGeneral(OPExecState* state, Variant& t, Variant const& r) {
    unsigned int const tf = t.flags.load(std::memory_order_relaxed);
    // The common cases change the target in place; a frozen target goes the long way to be refused.
    if (!(tf & kVarFrozenValue)) {
        if (t.type == kIntegerType && r.type == kIntegerType) {
            t.value.integer = WrapAdd(t.value.integer, r.value.integer);
            // The number was written past its setter, so a rendering cached from the old value
            // must be dropped by hand.
            t.ForgetRendering();
            return *this;
        }
        // Only a target that is already decimal can stay in place: 2.5 += 1 gives 3.5 here. For 1
        // += 2.5 the target has to change its type, which happens further down.
        if (t.type == kDecimalType && (r.type == kDecimalType || r.type == kIntegerType)) {
            t.value.decimal +=
                r.type == kDecimalType ? r.value.decimal : static_cast<double>(r.value.integer);
            t.ForgetRendering();
            return *this;
        }
        if (t.type == kStringType && r.type == kStringType && !(tf & kVarTextCached)) {
            // AppendText is called first on purpose: an empty keyword string adds nothing and so
            // does not pass on its mark.
            if (AppendText(t, r) && (r.flags.load(std::memory_order_relaxed) & kVarKeyword) &&
                !(tf & kVarKeyword))
                t.flags.fetch_or(kVarKeyword);
            return *this;
        }
        // A plain number or boolean is written straight into the string, without rendering into
        // the number (and so without its lock).
        if (t.type == kStringType && !(tf & kVarTextCached) && r.AppendPlainRendering(t.TextObject())) {
            if ((r.flags.load(std::memory_order_relaxed) & kVarKeyword) && !(tf & kVarKeyword))
                t.flags.fetch_or(kVarKeyword);
            return *this;
        }
    }
    // Null and the empty string leave a target of any type unchanged. This stands before the
    // custom member, which is therefore not run for them.
    if (IsType(r, kNullType) || (IsType(r, kStringType) && r.GetStringT(nullptr)->isEmpty())) return *this;
    if (t.type == kCustomType && TryDiscarded(state, u"+=", t, r)) return *this;
    // Strings come here when they are frozen, when their text is marked as cached, or when the
    // right operand has no plain rendering.
    if (IsType(t, kStringType)) {
        UnicodeString const* appended = r.GetStringT(state);
        // A frozen string refuses the writable text; it must then stay as it is.
        bool const frozen = (t.flags & kVarFrozenValue) != 0;
        UnicodeString* target = t.GetStringTNC(state);
        // GetStringTNC has been called by now, so the refusal has taken place before the early
        // return.
        if (frozen) return *this;
        // Both pointers are the same when a string is added to itself; the copy makes "ab" into
        // "abab".
        if (appended == target)
            target->append(UnicodeString(*appended));
        else
            target->append(*appended);
        // The text has just changed, so it may no longer count as the cached, final one.
        t.flags &= ~kVarTextCached;
    } else if (IsType(r, kStringType)) {
        // A target that is not a string turns into one: 1 += "a" gives "1a".
        StoreString(&t, Concat(t, r, state), state);
    } else if (Either(t, r, kDecimalType)) {
        t.SetDouble(t.GetDouble() + r.GetDouble(), 0);
        // The numeric branches return here and below, so the keyword mark after the chain is
        // passed on only by the text branches.
        return *this;
    } else if (Either(t, r, kIntegerType)) {
        t.SetInt64(WrapAdd(t.GetInt64(), r.GetInt64()));
        return *this;
    } else {
        StoreString(&t, Concat(t, r, nullptr), state);
    }
    if (r.flags & kVarKeyword) t.flags |= kVarKeyword;
    return *this;
}

// Appends without creating a value for the number. False means that nothing was changed and the
// caller has to take another way; it is the answer for a target that is not a string, is frozen or
// has cached text.
bool Variant::AppendInteger(long long n) {
    Variant& t = FinalTarget(*this);
    if (t.type != kStringType ||
        (t.flags.load(std::memory_order_relaxed) & (kVarFrozenValue | kVarTextCached)))
        return false;
    // Enough for the longest integer, -9223372036854775808, which takes 20 characters. The digits
    // and the sign are ASCII, so widening each one gives the right UTF-16 unit.
    char buffer[24];
    char* const end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    UChar wide[24];
    int32_t const length = static_cast<int32_t>(end - buffer);
    for (int32_t i = 0; i < length; ++i) wide[i] = static_cast<UChar>(buffer[i]);
    AppendUChars(t.TextObject(), wide, length);
    return true;
}

Variant& Variant::OpSubEq(OPExecState* state, Variant const& r) {
    Variant& t = FinalTarget(*this);
    auto removal = [&] {
        // Works on a copy of the text, since the target is overwritten with the result.
        UnicodeString const from(t.GetString(state));
        StoreString(&t, RemoveFirst(from, *r.GetStringT(state)), state);
        if (r.flags & kVarKeyword) t.flags |= kVarKeyword;
    };
    if (IsType(t, kIntegerType) && IsType(r, kIntegerType)) {
        t.SetInt64(WrapSub(t.value.integer, r.value.integer));
    } else if (t.type == kCustomType && TryDiscarded(state, u"-=", t, r)) {
        // done by the member
    } else if (Either(t, r, kStringType)) {
        removal();
    } else if (Either(t, r, kDecimalType)) {
        t.SetDouble(t.GetDouble() - r.GetDouble(), 0);
    } else if (!Either(t, r, kIntegerType)) {
        removal();
    } else {
        t.SetInt64(WrapSub(t.GetInt64(), r.GetInt64()));
    }
    return *this;
}

Variant& Variant::OpMulEq(OPExecState* state, Variant const& right) {
    Variant& t = FinalTarget(*this);
    Variant const& r = *right.GetReferenceDeep();
    if (t.type == kCustomType && TryDiscarded(state, u"*=", t, r)) return *this;
    // Same ranking as in OpMul: decimal comes before repetition.
    if (Either(t, r, kDecimalType)) {
        t.SetDouble(t.GetDouble() * r.GetDouble(), 0);
    } else if (IsType(t, kStringType) && IsType(r, kIntegerType)) {
        StoreString(&t, Repeated(*t.GetStringT(state), r.value.integer), state);
        if (r.flags & kVarKeyword) t.flags |= kVarKeyword;
    } else {
        t.SetInt64(WrapMul(t.GetInt64(), r.GetInt64()));
    }
    return *this;
}

Variant& Variant::OpDivEq(OPExecState* state, Variant const& right) {
    Variant& t = FinalTarget(*this);
    Variant const& r = *right.GetReferenceDeep();
    if (t.type == kCustomType && TryDiscarded(state, u"/=", t, r)) return *this;
    bool const decimal = Either(t, r, kDecimalType);
    // Two tests, because the second may not be applied to decimals: 1 /= 0.5 is valid and gives 2,
    // although the divisor may convert to the integer 0. On an error the target keeps its value.
    if ((IsNumericOrNull(r) && r.GetDouble() == 0.0) || (!decimal && r.GetInt64() == 0)) {
        DivideByZero(state);
    } else if (decimal) {
        t.SetDouble(t.GetDouble() / r.GetDouble(), 0);
    } else {
        t.SetInt64(WrapDiv(t.GetInt64(), r.GetInt64()));
    }
    return *this;
}

Variant& Variant::OpModEq(OPExecState* state, Variant const& right) {
    Variant& t = FinalTarget(*this);
    Variant const& r = *right.GetReferenceDeep();
    if (t.type == kCustomType && TryDiscarded(state, u"%=", t, r)) return *this;
    // Converted once and used for both the test and the remainder, so the value that was tested is
    // the one that divides.
    long long const divisor = r.GetInt64();
    if (divisor == 0) {
        DivideByZero(state);
    } else {
        t.SetInt64(WrapMod(t.GetInt64(), divisor));
    }
    return *this;
}

Variant& operator-=(Variant& v, icu::UnicodeString const& removed) {
    Variant& t = FinalTarget(v);
    t.SetType(kStringType, nullptr);
    // Checks what SetType left behind instead of relying on the conversion; a frozen value is not
    // written.
    if (t.type == kStringType && !(t.flags & kVarFrozenValue)) {
        UnicodeString const rest = RemoveFirst(*t.GetStringT(nullptr), removed);
        t.SetString(rest.getBuffer(), rest.length());
    }
    return v;
}

bool Variant::OpContains(OPExecState* state, Variant const& item) const {
    Variant const& a = *GetReferenceDeep();
    if (a.type == kCustomType) {
        Variant* answer = NewVariant(state);
        answer->Retain();
        // The hook writes its answer into a counted value, which has to be read before it is
        // released. If no hook ran, the built-in rules below decide.
        bool const ran = RunValueHook(a, u">>", state, answer, const_cast<Variant*>(&item));
        bool const contained = ran && answer->GetBool();
        answer->Release(state);
        if (ran) return contained;
    }
    switch (a.type) {
        case kArrayType: {
            // An empty slot is compared as a null value, so searching for null finds it.
            for (var_ref_t_ const& slot : *static_cast<var_list_t_ const*>(a.value.payload)) {
                if (slot.Get() != nullptr ? item.OpEquals(state, *slot.Get())
                                          : item.OpEquals(state, Variant()))
                    return true;
            }
            return false;
        }
        case kMapType: {
            var_hash_map_t_ const* map = static_cast<var_hash_map_t_ const*>(a.value.payload);
            // A map is searched by key, using the item's text; its values are not looked at.
            icu::UnicodeString const& key = *item.GetStringT(nullptr);
            // A map with a guard is shared, so the lookup goes through SharedMapFind, with `found`
            // holding the entry it may hand back.
            if (map->SharedGuard()) {
                var_ref_t_ found;
                return SharedMapFind(*map, key, found);
            }
            return map->find(key) != map->end();
        }
        case kPairType: {
            var_pair_t_ const* pair = static_cast<var_pair_t_ const*>(a.value.payload);
            auto partContains = [&](var_ref_t_ const& part) {
                return part.Get() != nullptr ? part.Get()->OpEquals(state, item)
                                             : Variant().OpEquals(state, item);
            };
            // Either part may match, and the second is compared only if the first does not.
            return partContains(pair->first) || partContains(pair->second);
        }
        default: {
            UnicodeString const wanted(*item.GetStringT(state));
            // Without this test an empty text might count as found; here it is contained in
            // nothing.
            if (wanted.isEmpty()) return false;
            UnicodeString const& in = *a.GetStringT(state);
            // Other types are searched by their text, ignoring case: 1234 contains 23.
            return u_caseIndexOf(in, wanted.getBuffer(), 0, wanted.length(), 0, in.length()) >= 0;
        }
    }
}

}  // namespace orvik

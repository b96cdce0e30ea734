// Text renderings of values: the string rendering used by page output and string conversion, the
// typed rendering that spells out containers, the writable rendering for in-place string editing,
// and the number formatting options.
#include <unicode/uchar.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "foundation/osCriticalSection.h"
#include "foundation/osError.h"
#include "value/SharedMap.h"
#include "value/TextAppend.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantHooks.h"
#include "value/WalkGuard.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

using icu::UnicodeString;

UChar const kEmptyText[] = u"";
UChar const kMask[] = u"*****";

// Longer precisions are printed as this one: a number text holds at most 1,024 digits after the point.
constexpr long long kMaxPrecision = 1024;
// Room for the widest text: a sign, 309 integer digits, the point and kMaxPrecision digits.
constexpr std::size_t kNumberBufferSize = 2 * kMaxPrecision + 400;

struct NumberOptions {
    bool present = false;  // the value has an option array
    int precision = 6;
    bool scientific = false;
    UChar decimalChar = u'.';
    int32_t padding = 0;
    UChar padChar = u' ';
    UChar groupChar = 0;
    bool padRight = false;
    bool hexadecimal = false;
};

UnicodeString const& FormattingFlagsKey() {
    static UnicodeString const key(kFormattingFlags, -1, US_INV);
    return key;
}

bool NameIs(Variant const* name, char const* option, OPExecState* state) {
    return name != nullptr &&
           name->GetStringT(state)->caseCompare(UnicodeString(option, -1, US_INV), U_FOLD_CASE_DEFAULT) == 0;
}

// A character option is the first unit of the value's string rendering; an empty one changes nothing.
void ReadCharOption(Variant const* v, OPExecState* state, UChar* option) {
    if (v == nullptr) return;
    UChar const* s = v->GetString(state);
    if (s != nullptr && s[0] != 0) *option = s[0];
}

long long IntOf(Variant const* v) {
    return v != nullptr ? v->GetInt64() : 0;
}
bool BoolOf(Variant const* v) {
    return v != nullptr && v->GetBool();
}

// Reads the options in array order: later values override earlier ones, except that the three
// switches can only be turned on. Elements that are not pairs are ignored.
void ReadOptions(var_list_t_ const& list, OPExecState* state, NumberOptions* o) {
    o->present = true;
    for (var_ref_t_ const& slot : list) {
        Variant const* element = slot.Get();
        if (element == nullptr) continue;
        element = element->GetReferenceDeep();
        if (element->type != kPairType) continue;
        var_pair_t_ const* pair = static_cast<var_pair_t_ const*>(element->value.payload);
        Variant const* name = pair->first.Get();
        Variant const* v = pair->second.Get();
        if (NameIs(name, kFlagPrecision, state)) {
            long long const p = IntOf(v);
            // A negative precision counts as not given.
            if (p >= 0) o->precision = static_cast<int>(p < kMaxPrecision ? p : kMaxPrecision);
        } else if (NameIs(name, kFlagScientific, state)) {
            if (BoolOf(v)) o->scientific = true;
        } else if (NameIs(name, kFlagDecChar, state)) {
            ReadCharOption(v, state, &o->decimalChar);
        } else if (NameIs(name, kFlagPadding, state)) {
            long long const p = IntOf(v);
            o->padding = static_cast<int32_t>(p < 0 ? 0 : (p > INT32_MAX ? INT32_MAX : p));
        } else if (NameIs(name, kFlagPadChar, state)) {
            ReadCharOption(v, state, &o->padChar);
        } else if (NameIs(name, kFlagGroupChar, state)) {
            ReadCharOption(v, state, &o->groupChar);
        } else if (NameIs(name, kFlagPadRight, state)) {
            if (BoolOf(v)) o->padRight = true;
        } else if (NameIs(name, kFlagHexidecimal, state)) {
            if (BoolOf(v)) o->hexadecimal = true;
        }
    }
}

// Walks left from just before `end` over the digits, putting the group character in front of every
// third digit that has a digit to its left.
void GroupDigits(UnicodeString& text, int32_t end, UChar groupChar) {
    int32_t pos = end;
    if (pos > 0) --pos;
    for (int count = 1; pos > 0 && u_isdigit(text.charAt(pos)); --pos, ++count) {
        if (count % 3 == 0 && u_isdigit(text.charAt(pos - 1))) text.insert(pos, groupChar);
    }
}

void Pad(UnicodeString& text, NumberOptions const& o) {
    if (o.padding <= text.length()) return;
    if (o.padRight) {
        text.padTrailing(o.padding, o.padChar);
    } else {
        text.padLeading(o.padding, o.padChar);
    }
}

UnicodeString FormatDecimal(double d, NumberOptions const& o) {
    char buffer[kNumberBufferSize];
    // The same text as the C library's "%g", "%.Nf" and "%.Ne" in the C locale.
    std::to_chars_result const r =
        !o.present ? std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 6)
                   : std::to_chars(buffer, buffer + sizeof buffer, d,
                                   o.scientific ? std::chars_format::scientific : std::chars_format::fixed,
                                   o.precision);
    UnicodeString text(buffer, static_cast<int32_t>(r.ptr - buffer), US_INV);
    if (o.decimalChar != u'.') {
        int32_t const at = text.indexOf(u'.');
        if (at >= 0) text.setCharAt(at, o.decimalChar);
    }
    if (o.groupChar != 0) {
        int32_t const at = text.lastIndexOf(o.decimalChar);
        GroupDigits(text, at < 0 ? text.length() : at, o.groupChar);
    }
    Pad(text, o);
    return text;
}

UnicodeString FormatInteger(long long n, NumberOptions const& o) {
    char buffer[64];
    char* end;
    if (!o.hexadecimal) {
        end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    } else if (n == 0) {
        buffer[0] = '0';
        end = buffer + 1;
    } else {
        std::uint64_t const bits = static_cast<std::uint64_t>(n);
        std::uint32_t const high = static_cast<std::uint32_t>(bits >> 32);
        std::uint32_t const low = static_cast<std::uint32_t>(bits);
        int const length = high != 0 ? std::snprintf(buffer, sizeof buffer, "0x%x%08x", high, low)
                                     : std::snprintf(buffer, sizeof buffer, "0x%x", low);
        end = buffer + length;
    }
    UnicodeString text(buffer, static_cast<int32_t>(end - buffer), US_INV);
    if (o.groupChar != 0 && !o.hexadecimal) GroupDigits(text, text.length(), o.groupChar);
    Pad(text, o);
    return text;
}

UnicodeString TypeNameText(Variant const& v) {
    if (v.typeName != nullptr) return *v.typeName;
    return UnicodeString();
}

UnicodeString Bracketed(UChar const* name) {
    UnicodeString s(u'<');
    s.append(name, -1).append(u'>');
    return s;
}

// The first part of a pair whose second part is a login name or password that must not be shown.
bool IsMaskedName(Variant const* first, OPExecState* state) {
    if (first == nullptr) return false;
    UnicodeString const* name = first->GetStringT(state);
    return name->caseCompare(UnicodeString(u"-username"), U_FOLD_CASE_DEFAULT) == 0 ||
           name->caseCompare(UnicodeString(u"-password"), U_FOLD_CASE_DEFAULT) == 0;
}

}  // namespace

bool Variant::AppendPlainRendering(icu::UnicodeString& out) const {
    unsigned int const f = flags.load(std::memory_order_acquire);
    if (f & kVarTextCached) {
        if (type != kIntegerType && type != kDecimalType && type != kBoolType) return false;
        if (text != nullptr) AppendUChars(out, *text);
        return true;
    }
    if (ParentLink() != nullptr || LoadLink(dataMembers) != nullptr) return false;
    switch (type) {
        case kIntegerType:
        case kDecimalType: {
            char buffer[64];
            std::to_chars_result const r = type == kIntegerType
                                               ? std::to_chars(buffer, buffer + sizeof buffer, value.integer)
                                               : std::to_chars(buffer, buffer + sizeof buffer, value.decimal,
                                                               std::chars_format::general, 6);
            UChar wide[64];
            int32_t const length = static_cast<int32_t>(r.ptr - buffer);
            for (int32_t i = 0; i < length; ++i) wide[i] = static_cast<UChar>(buffer[i]);
            AppendUChars(out, wide, length);
            return true;
        }
        case kBoolType:
            out.append(value.boolean ? u"true" : u"false", -1);
            return true;
        default:
            return false;
    }
}

icu::UnicodeString& Variant::TextObject() const {
    if (text == nullptr) text = NewTextObject();
    return *text;
}

bool Variant::IsTextCached() const {
    return (flags.load(std::memory_order_acquire) & kVarTextCached) != 0;
}

void Variant::MarkTextCached() const {
    // Frozen constants are shared between threads: the mark publishes the text written before it.
    const_cast<Variant*>(this)->flags.fetch_or(kVarTextCached, std::memory_order_release);
}

UChar const* Variant::CachedText() const {
    // A frozen value's rendering was terminated when it was made and is only read from then on, by
    // any number of threads.
    if (flags & kVarFrozenValue) {
        if (text == nullptr) return kEmptyText;
        UChar const* buffer = static_cast<UnicodeString const*>(text)->getBuffer();
        return buffer != nullptr ? buffer : kEmptyText;
    }
    return TextObject().getTerminatedBuffer();
}

void Variant::MarkCachedIfFrozen() const {
    if (flags & kVarFrozenValue) MarkTextCached();
}

Variant const* Variant::StringSource() const {
    Variant const* v = GetReferenceDeep();
    for (Variant const* p = v; p != nullptr; p = p->ParentLink()) {
        if (p->type == kStringType) return p;
    }
    return nullptr;
}

void Variant::FormatNumber(OPExecState* state) const {
    NumberOptions options;
    if (dataMembers != nullptr) {
        var_hash_map_t_ const* members = static_cast<Variant const*>(dataMembers)->GetMap();
        if (members != nullptr) {
            auto const it = members->find(FormattingFlagsKey());
            if (it != members->end() && it->second.Get() != nullptr) {
                Variant const* flagsValue = it->second.Get()->GetReferenceDeep();
                if (flagsValue->type != kArrayType)
                    throw osException("The formatting flags was not of type array.", kErrSyntax);
                ReadOptions(*static_cast<var_list_t_ const*>(flagsValue->value.payload), state, &options);
            }
        }
    }
    TextObject() =
        type == kDecimalType ? FormatDecimal(value.decimal, options) : FormatInteger(value.integer, options);
}

// The rendering of the types that all three renderings render alike (after their own cases), into `out`.
// `mask` hides the second part of a login pair.
void Variant::RenderTyped(icu::UnicodeString& out, OPExecState* state, bool mask) const {
    UChar const* const base = GetBaseName(type);
    switch (type) {
        case kCustomType:
            out = TypeNameText(*this);
            break;
        case kArrayType:
        case kMapType:
        case kPairType: {
            VariantWalkGuard guard(this);
            out.setTo(base, -1);
            // A container met again inside its own rendering is shown by its type name alone.
            if (guard.Revisit()) break;
            if (type == kArrayType) {
                var_list_t_ const* list = static_cast<var_list_t_ const*>(value.payload);
                bool firstItem = true;
                for (var_ref_t_ const& slot : *list) {
                    out.append(firstItem ? u": (" : u", (");
                    firstItem = false;
                    if (slot.Get() != nullptr) out.append(slot.Get()->GetString(state), -1);
                    out.append(u')');
                }
            } else if (type == kMapType) {
                var_hash_map_t_ const* map = static_cast<var_hash_map_t_ const*>(value.payload);
                bool firstItem = true;
                ForEachMapEntry(*map, [&](icu::UnicodeString const& key, var_ref_t_ const& entry) {
                    out.append(firstItem ? u": (" : u", (");
                    firstItem = false;
                    out.append(key).append(u")=(");
                    if (entry.Get() != nullptr) out.append(entry.Get()->GetString(state), -1);
                    out.append(u')');
                });
            } else {
                var_pair_t_* pair = static_cast<var_pair_t_*>(value.payload);
                OPExecState* const thread = GetThreadState();
                Variant* first = pair->first.AssureVar(thread);
                Variant* second = pair->second.AssureVar(thread);
                out.append(u": (").append(first->GetString(state), -1).append(u")=(");
                if (mask && IsMaskedName(first, state)) {
                    out.append(kMask, -1);
                } else {
                    out.append(second->GetString(state), -1);
                }
                out.append(u')');
            }
            break;
        }
        case kBoolType:
            out.setTo(value.boolean ? u"true" : u"false", -1);
            break;
        case kNullType:
            out.remove();
            break;
        default:
            out = Bracketed(base);
            break;
    }
}

// A custom value's "onconvert" hook asked for a string: when it ran, its result's writable rendering
// (made in `resultState`) becomes this value's text. Not marked cached: the hook runs every time. A
// result that is a constant of the hook's code is only read: its text is copied, never written.
bool Variant::TextFromConvertHook(OPExecState* state, OPExecState* resultState) const {
    if (type != kCustomType) return false;
    Variant result;
    if (!RunConvertHook(*this, kString, state, &result)) return false;
    Variant const* const answer = result.GetReferenceDeep();
    Variant const* const source = result.StringSource();
    bool const frozen = (result.flags & kVarFrozenValue) || (answer && (answer->flags & kVarFrozenValue)) ||
                        (source && (source->flags & kVarFrozenValue));
    TextObject() = frozen ? *result.GetStringT(resultState) : *result.GetStringTNC(resultState);
    return true;
}

UChar const* Variant::GetString(OPExecState* state) const {
    if (IsTextCached()) return CachedText();
    if (type == kStringType) {
        if (!(flags & kVarFrozenValue)) return TextObject().getTerminatedBuffer();
        // Frozen strings are constants that other threads read at the same time; terminating the
        // buffer writes into it. Once terminated the text is final: the mark lets later readers
        // (here and in appends) go without the lock.
        osCriticalSectionGuard hold(GetLock());
        if (IsTextCached()) return CachedText();
        UChar const* const terminated = TextObject().getTerminatedBuffer();
        if (terminated) MarkTextCached();
        return terminated;
    }
    // A reference renders nothing of its own: it takes only its target's lock, so that a container
    // holding a reference to itself takes the two locks in one order.
    if (type == kReferenceType) return GetReferenceDeep()->GetString(state);
    if (type == kMapType && SharedMapOf(this)) return GetStringT(state)->getTerminatedBuffer();
    osCriticalSectionGuard hold(GetLock());
    // Another thread may have rendered a shared constant while this one waited for the lock: its
    // text is final then, and rendering it again would write under that thread's readers.
    if (IsTextCached()) return CachedText();
    if (TextFromConvertHook(state, nullptr)) return text->getTerminatedBuffer();
    if (Variant const* source = StringSource()) return source->GetString(state);
    bool cache = false;
    switch (type) {
        case kCustomType:
            TextObject() = TypeNameText(*this);
            break;
        case kArrayType:
        case kMapType:
        case kPairType:
            return GetStringT(state)->getTerminatedBuffer();
        case kBoolType:
            TextObject().setTo(value.boolean ? u"true" : u"false", -1);
            cache = true;
            break;
        case kCodeType: {
            var_code_t_ const* code = static_cast<var_code_t_ const*>(value.payload);
            if (code != nullptr && !code->description.isEmpty()) {
                TextObject() = code->description;
            } else {
                TextObject() = Bracketed(kCode);
            }
            break;
        }
        case kDecimalType:
        case kIntegerType: {
            VariantWalkGuard guard(this);
            // A number whose options refer back to the number itself is shown by its type name.
            if (guard.Revisit()) {
                TextObject().setTo(GetBaseName(type), -1);
                return text->getTerminatedBuffer();
            }
            FormatNumber(state);
            cache = true;
            break;
        }
        case kNullType:
            return kEmptyText;
        default:
            TextObject() = Bracketed(GetBaseName(type));
            break;
    }
    UChar const* const rendered = text->getTerminatedBuffer();
    if (cache) {
        MarkTextCached();
    } else {
        MarkCachedIfFrozen();
    }
    return rendered;
}

// Every thread that renders a site's shared map would write its text: each renders into its own
// instead. A caller that edits the answer changes nothing of the map.
icu::UnicodeString* Variant::SharedMapText(OPExecState* state) const {
    thread_local UnicodeString tRendering;
    UnicodeString rendering;
    RenderTyped(rendering, state, true);
    tRendering = rendering;
    return &tRendering;
}

icu::UnicodeString* Variant::GetStringTRest(OPExecState* state) const {
    if (IsTextCached()) return &TextObject();
    // A string's text is its text object as it stands: nothing is rendered, so nothing to lock. (The
    // lock below only makes the object of a string that has none.)
    if (type == kStringType && text) return text;
    if (type == kReferenceType) {
        if (Variant const* source = StringSource()) return &source->TextObject();
        return GetReference()->GetStringT(state);
    }
    if (type == kMapType && SharedMapOf(this)) return SharedMapText(state);
    osCriticalSectionGuard hold(GetLock());
    if (IsTextCached()) return &TextObject();
    if (TextFromConvertHook(state, state)) return text;
    if (Variant const* source = StringSource()) return &source->TextObject();
    switch (type) {
        case kDecimalType:
        case kIntegerType:
            GetString(nullptr);
            return text;
        default: {
            UnicodeString rendering;
            RenderTyped(rendering, state, true);
            TextObject() = rendering;
            break;
        }
    }
    text->getTerminatedBuffer();
    MarkCachedIfFrozen();
    return text;
}

icu::UnicodeString* Variant::GetStringTNC(OPExecState* state) {
    // A frozen string's mark says only that its text is final: it is still refused below.
    auto const cached = [this] {
        return IsTextCached() && !(type == kStringType && (flags & kVarFrozenValue));
    };
    if (cached()) return &TextObject();
    if (type == kMapType && SharedMapOf(this)) return SharedMapText(state);
    osCriticalSectionGuard hold(GetLock());
    if (cached()) return &TextObject();
    if (TextFromConvertHook(state, state)) return text;
    if (flags & kVarFrozenValue) {
        ReportFrozen(false, "Variant::GetStringTNC");
        return &TextObject();
    }
    if (Variant const* source = StringSource()) {
        // A string reached through a reference or a parent keeps its own frozen mark; the caller then
        // writes into this value's own text, which no reader takes for its content.
        if (source != this && source->RefuseIfFrozenValue("Variant::GetStringTNC")) return &TextObject();
        return &source->TextObject();
    }
    switch (type) {
        case kDecimalType:
        case kIntegerType:
            GetString(nullptr);
            return text;
        case kReferenceType:
            return GetReference()->GetStringTNC(state);
        default: {
            UnicodeString rendering;
            RenderTyped(rendering, state, false);
            TextObject() = rendering;
            return text;
        }
    }
}

void Variant::CacheStringvalue() {
    GetString(nullptr);
    MarkTextCached();
}

}  // namespace orvik

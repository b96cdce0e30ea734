// Text renderings of values: the string rendering used for output and conversion, the typed rendering
// that spells out containers, and the formatting of numbers under their formatting options.
#include <unicode/uchar.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/osCriticalSection.h"
#include "foundation/osError.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

// Precisions beyond this print nothing more of use and would only make huge texts.
constexpr long long kMaxPrecision = 2000;

struct NumberOptions {
    long long precision = -1;  // -1: none given
    bool scientific = false;
    UChar decimalChar = u'.';
    long long padding = 0;
    UChar padChar = u' ';
    UChar groupChar = 0;  // 0: no grouping
    bool padRight = false;
    bool hexadecimal = false;
};

bool NameIs(Variant const* name, char const* option) {
    icu::UnicodeString const* text = name->GetStringT(nullptr);
    return text && text->caseCompare(icu::UnicodeString(option, -1, "ISO-8859-1"), U_FOLD_CASE_DEFAULT) == 0;
}

// A character option keeps the low 8 bits of the first unit of the value's string rendering; an
// empty rendering leaves the option as it was.
void ReadCharOption(Variant const* v, UChar* out) {
    UChar const* s = v->GetString(nullptr);
    if (s && *s) *out = static_cast<UChar>(*s & 0xFF);
}

// Reads the "op_formatting_flags" member, when there is one. Answers whether it exists.
bool ReadOptions(Variant const* value, NumberOptions* options) {
    if (!value->dataMembers) return false;
    var_hash_map_t_ const* members = value->dataMembers->GetMap();
    if (!members) return false;
    static icu::UnicodeString const kKey(kFormattingFlags, -1, "ISO-8859-1");
    auto it = members->find(kKey);
    if (it == members->end()) return false;
    Variant const* flagsValue = it->second.Get();
    if (!flagsValue || flagsValue->type != kArrayType)
        throw osException("The formatting flags was not of type array.", kErrSyntax);
    var_list_t_ const* list = static_cast<var_list_t_ const*>(flagsValue->value.payload);
    if (!list) return true;
    for (var_ref_t_ const& slot : *list) {
        Variant const* element = slot.Get();
        if (!element) continue;
        var_pair_t_ const* pair = element->GetPair();
        if (!pair || pair->first.IsEmpty() || pair->second.IsEmpty()) continue;
        Variant const* name = pair->first.Get();
        Variant const* v = pair->second.Get();
        if (NameIs(name, kFlagPrecision)) {
            long long const p = v->GetInt64();
            if (p >= 0) options->precision = p < kMaxPrecision ? p : kMaxPrecision;
        } else if (NameIs(name, kFlagScientific)) {
            if (v->GetBool()) options->scientific = true;
        } else if (NameIs(name, kFlagDecChar)) {
            ReadCharOption(v, &options->decimalChar);
        } else if (NameIs(name, kFlagPadding)) {
            options->padding = v->GetInt64();
        } else if (NameIs(name, kFlagPadChar)) {
            ReadCharOption(v, &options->padChar);
        } else if (NameIs(name, kFlagGroupChar)) {
            ReadCharOption(v, &options->groupChar);
        } else if (NameIs(name, kFlagPadRight)) {
            if (v->GetBool()) options->padRight = true;
        } else if (NameIs(name, kFlagHexidecimal)) {
            if (v->GetBool()) options->hexadecimal = true;
        }
    }
    return true;
}

std::string Print(char const* format, ...) __attribute__((format(printf, 1, 2)));
std::string Print(char const* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int const n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

// Inserts the group character before every third digit counted leftwards from `pos`.
void Group(icu::UnicodeString* text, int32_t pos, UChar groupChar) {
    int count = 0;
    for (; pos > 0 && u_isdigit(text->charAt(pos)); --pos) {
        ++count;
        if (count % 3 == 0 && u_isdigit(text->charAt(pos - 1))) text->insert(pos, groupChar);
    }
}

void Pad(icu::UnicodeString* text, NumberOptions const& options) {
    if (options.padding <= 0) return;
    long long const missing = options.padding - text->length();
    if (missing <= 0) return;
    icu::UnicodeString pad;
    pad.padTrailing(static_cast<int32_t>(missing < INT32_MAX ? missing : INT32_MAX), options.padChar);
    if (options.padRight)
        text->append(pad);
    else
        text->insert(0, pad);
}

}  // namespace

void Variant::FormatNumber(OPExecState*) const {
    NumberOptions options;
    bool const hasOptions = ReadOptions(this, &options);
    if (!text) text = new icu::UnicodeString();
    if (type == kDecimalType) {
        std::string printed;
        if (hasOptions) {
            int const precision = static_cast<int>(options.precision >= 0 ? options.precision : 6);
            printed = options.scientific ? Print("%.*e", precision, value.decimal)
                                         : Print("%.*f", precision, value.decimal);
        } else {
            printed = Print("%g", value.decimal);
        }
        *text = icu::UnicodeString::fromUTF8(printed);
        int32_t point = text->indexOf(u'.');
        if (options.decimalChar != u'.' && point >= 0) text->setCharAt(point, options.decimalChar);
        if (options.groupChar) {
            int32_t pos = text->lastIndexOf(options.decimalChar);
            if (pos < 0) pos = text->length();
            if (pos > 0) --pos;
            Group(text, pos, options.groupChar);
        }
    } else {
        long long const n = value.integer;
        std::string printed;
        if (options.hexadecimal) {
            std::uint64_t const bits = static_cast<std::uint64_t>(n);
            std::uint32_t const high = static_cast<std::uint32_t>(bits >> 32);
            std::uint32_t const low = static_cast<std::uint32_t>(bits);
            if (bits == 0)
                printed = "0";
            else if (high)
                printed = Print("0x%" PRIx32 "%08" PRIx32, high, low);
            else
                printed = Print("0x%" PRIx32, low);
        } else {
            printed = Print("%lld", n);
        }
        *text = icu::UnicodeString::fromUTF8(printed);
        if (options.groupChar && !options.hexadecimal) Group(text, text->length() - 1, options.groupChar);
    }
    Pad(text, options);
}

UChar const* Variant::GetString(OPExecState* state) const {
    if (type == kStringType || (flags & kVarTextCached)) {
        if (!text) text = new icu::UnicodeString();
        return text->getTerminatedBuffer();
    }
    osCriticalSectionGuard guard(GetLock());
    // A custom value renders through its "onconvert" member here once members can run.
    if (type == kReferenceType) {
        Variant const* target = GetReferenceDeep();
        if (target->type == kReferenceType) return u"";  // a reference without target
        return target->GetString(state);
    }
    for (Variant const* p = parent; p; p = p->parent)
        if (p->type == kStringType) return p->GetString(state);
    bool cache = false;
    switch (type) {
        case kCustomType:
            if (!text) text = new icu::UnicodeString();
            *text = icu::UnicodeString(GetTypeName());
            break;
        case kArrayType:
        case kMapType:
        case kPairType: return GetStringT(state)->getTerminatedBuffer();
        case kBoolType:
            if (!text) text = new icu::UnicodeString();
            *text = value.boolean ? u"true" : u"false";
            cache = true;
            break;
        case kCodeType: {
            if (!text) text = new icu::UnicodeString();
            var_code_t_ const* code = static_cast<var_code_t_ const*>(value.payload);
            if (code && !code->description.isEmpty())
                *text = code->description;
            else
                *text = u"<tag>";
            break;
        }
        case kDecimalType:
        case kIntegerType:
            FormatNumber(state);
            cache = true;
            break;
        case kNullType: return u"";
        default:
            if (!text) text = new icu::UnicodeString();
            *text = u"<";
            *text += GetBaseName(type);
            *text += u">";
            break;
    }
    if (cache || (flags & kVarFrozenValue)) const_cast<Variant*>(this)->flags |= kVarTextCached;
    return text->getTerminatedBuffer();
}

icu::UnicodeString* Variant::GetStringT(OPExecState* state) const {
    if ((flags & kVarTextCached) && text) return text;
    osCriticalSectionGuard guard(GetLock());
    // A custom value renders through its "onconvert" member here once members can run.
    Variant const* target = GetReferenceDeep();
    for (Variant const* v = target; v; v = v->parent) {
        if (v->type == kStringType) {
            if (!v->text) v->text = new icu::UnicodeString();
            return v->text;
        }
    }
    icu::UnicodeString out;
    auto render = [state](var_ref_t_ const& slot) -> icu::UnicodeString {
        return slot.Get() ? icu::UnicodeString(slot.Get()->GetString(state)) : icu::UnicodeString();
    };
    switch (type) {
        case kCustomType: out = GetTypeName(); break;
        case kArrayType: {
            out = kArray;
            var_list_t_ const* list = static_cast<var_list_t_ const*>(value.payload);
            if (list && !list->empty()) {
                out += u": ";
                bool first = true;
                for (var_ref_t_ const& slot : *list) {
                    if (!first) out += u", ";
                    first = false;
                    out += u"(";
                    out += render(slot);
                    out += u")";
                }
            }
            break;
        }
        case kMapType: {
            out = kMap;
            var_hash_map_t_ const* map = static_cast<var_hash_map_t_ const*>(value.payload);
            if (map && !map->empty()) {
                out += u": ";
                bool first = true;
                for (auto const& entry : *map) {
                    if (!first) out += u", ";
                    first = false;
                    out += u"(";
                    out += entry.first;
                    out += u")=(";
                    out += render(entry.second);
                    out += u")";
                }
            }
            break;
        }
        case kPairType: {
            var_pair_t_* pair = static_cast<var_pair_t_*>(value.payload);
            out = u"pair: (";
            if (pair) {
                OPExecState* thread = GetThreadState();
                Variant* first = pair->first.AssureVar(thread);
                Variant* second = pair->second.AssureVar(thread);
                out += first->GetString(state);
                out += u")=(";
                icu::UnicodeString const name(*first->GetStringT(state));
                if (name.caseCompare(u"-username", U_FOLD_CASE_DEFAULT) == 0 ||
                    name.caseCompare(u"-password", U_FOLD_CASE_DEFAULT) == 0)
                    out += u"*****";
                else
                    out += second->GetString(state);
            } else {
                out += u")=(";
            }
            out += u")";
            break;
        }
        case kBoolType: out = value.boolean ? u"true" : u"false"; break;
        case kDecimalType:
        case kIntegerType:
            GetString(nullptr);
            if (flags & kVarFrozenValue) const_cast<Variant*>(this)->flags |= kVarTextCached;
            return text;
        case kNullType: break;
        case kReferenceType: {
            Variant const* next = GetReference();
            if (next) return next->GetStringT(state);
            break;
        }
        default:
            out = u"<";
            out += GetBaseName(type);
            out += u">";
            break;
    }
    if (!text) text = new icu::UnicodeString();
    *text = out;
    if (flags & kVarFrozenValue) const_cast<Variant*>(this)->flags |= kVarTextCached;
    return text;
}

}  // namespace orvik

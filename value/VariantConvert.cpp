// Reading a value as a boolean, a double or a 64-bit integer, and converting a value in place to
// another type by type code or by type name.
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "foundation/osError.h"
#include "value/SharedMap.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantHooks.h"
#include "value/VariantLiteral.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr long long kInt64Min = std::numeric_limits<long long>::min();

// Numbers in text always use the point, whatever the process locale says.
locale_t CLocale() {
    static locale_t const c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

std::string Utf8Of(icu::UnicodeString const* text) {
    std::string out;
    if (text != nullptr) text->toUTF8String(out);
    return out;
}

// Half away from zero; NaN and numbers outside the 64-bit range give the smallest integer.
long long RoundToInt64(double d) {
    double const r = d >= 0 ? std::floor(d + 0.5) : std::ceil(d - 0.5);
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return kInt64Min;
    return static_cast<long long>(r);
}

long long TextToInt64(icu::UnicodeString const* text) {
    std::string const s = Utf8Of(text);
    char const* p = s.c_str();
    if (!IsHex(p)) {
        while (*p == '0') ++p;
    }
    // Base 0 reads an optional sign, a "0x" prefix as hexadecimal and a leading 0 as octal, and
    // saturates beyond the 64-bit range.
    return strtoll_l(p, nullptr, 0, CLocale());
}

double TextToDouble(icu::UnicodeString const* text) {
    std::string const s = Utf8Of(text);
    return strtod_l(s.c_str(), nullptr, CLocale());
}

bool TextToBool(icu::UnicodeString const* text) {
    if (text == nullptr || text->isEmpty()) return false;
    return *text != icu::UnicodeString(u"false");
}

// The nearest value of the given type up the parent links (references among them are not followed).
Variant const* ParentOfType(Variant const& v, unsigned int code) {
    for (Variant const* p = v.ParentLink(); p != nullptr; p = p->ParentLink()) {
        if (p->type == code) return p;
    }
    return nullptr;
}

bool IsConvertibleCode(unsigned int code) {
    switch (code) {
        case kNullType:
        case kStringType:
        case kBoolType:
        case kIntegerType:
        case kDecimalType:
        case kArrayType:
        case kMapType:
        case kPairType:
        case kCodeType:
        case kCustomType:
            return true;
        default:
            return false;
    }
}

bool IsContainerCode(unsigned int code) {
    return code == kArrayType || code == kMapType || code == kPairType || code == kCodeType;
}

}  // namespace

bool Variant::GetBool() const {
    if (type == kBoolType) return value.boolean;
    if (type == kCustomType) {
        Variant result;
        if (RunConvertHook(*this, kBool, nullptr, &result)) return result.GetBool();
    }
    if (type == kReferenceType) return GetReference()->GetBool();
    if (Variant const* p = ParentOfType(*this, kBoolType)) return p->GetBool();
    switch (type) {
        case kStringType:
            return TextToBool(text);
        case kCustomType:
            return true;
        case kArrayType:
            return !GetArray()->empty();
        case kMapType:
            // A site's shared map changes under its guard while other requests test it.
            return (GetMap()->SharedGuard() ? SharedMapSize(*GetMap()) : GetMap()->size()) != 0;
        case kDecimalType:
            return value.decimal != 0.0;
        case kIntegerType:
            return value.integer != 0;
        default:
            return false;
    }
}

double Variant::GetDouble() const {
    if (type == kDecimalType) return value.decimal;
    if (type == kCustomType) {
        Variant result;
        if (RunConvertHook(*this, kDecimal, nullptr, &result)) return result.GetDouble();
    }
    if (type == kReferenceType) return GetReference()->GetDouble();
    if (Variant const* p = ParentOfType(*this, kDecimalType)) return p->GetDouble();
    switch (type) {
        case kStringType:
            return TextToDouble(text);
        case kBoolType:
            return value.boolean ? 1.0 : 0.0;
        case kIntegerType:
            return static_cast<double>(value.integer);
        default:
            return 0.0;
    }
}

long long Variant::GetInt64() const {
    if (type == kIntegerType) return value.integer;
    if (type == kCustomType) {
        Variant result;
        if (RunConvertHook(*this, kInteger, nullptr, &result)) return result.GetInt64();
    }
    if (type == kReferenceType) return GetReference()->GetInt64();
    if (Variant const* p = ParentOfType(*this, kIntegerType)) return p->GetInt64();
    switch (type) {
        case kStringType:
            return TextToInt64(text);
        case kBoolType:
            return value.boolean ? 1 : 0;
        case kDecimalType:
            return RoundToInt64(value.decimal);
        default:
            return 0;
    }
}

void Variant::MakeEmptyPayload(unsigned int code, OPExecState* state) {
    switch (code) {
        case kArrayType:
            value.payload = new var_list_t_();
            break;
        case kMapType:
            value.payload = NewEmptyMap(state);
            break;
        case kPairType: {
            if (!state) state = GetInnermostExecState();
            auto pair = std::make_unique<var_pair_t_>();
            pair->first.Set(NewVariant(state), state);
            pair->second.Set(NewVariant(state), state);
            value.payload = pair.release();
            break;
        }
        case kCodeType: {
            var_code_t_* c = new var_code_t_();
            c->owner = this;
            value.payload = c;
            break;
        }
        default:
            break;
    }
}

int Variant::SetType(unsigned int code, OPExecState* state) {
    if (code == type) return 0;
    if (type == kReferenceType) {
        if (flags & kVarFrozenType) {
            ReportFrozen(true, "Variant::SetType");
            return kErrFrozen;
        }
        return GetReference()->SetType(code, state);
    }
    // A reference without a target, or a dbinput or dboutput without its set, would break every reader
    // of those types: such conversions leave the value as it is.
    if (!IsConvertibleCode(code)) return kErrInvalidParam;
    if (flags & kVarFrozenType) {
        ReportFrozen(true, "Variant::SetType");
        return kErrFrozen;
    }
    if (type == kNullType) {
        if (tagMembers != nullptr) {
            Variant* table = tagMembers;
            tagMembers = nullptr;
            table->Release(state);
        }
        if (code == kStringType && text != nullptr) text->remove();
        MakeEmptyPayload(code, state);
        type = code;
        flags &= ~kVarTextCached;
        return 0;
    }
    switch (code) {
        case kDecimalType:
            SetDouble(GetDouble(), 0);
            break;
        case kIntegerType:
            SetInt64(GetInt64());
            break;
        case kBoolType:
            SetBool(GetBool());
            break;
        case kStringType: {
            icu::UnicodeString const rendering(GetString(nullptr));
            SetString(rendering.getBuffer(), rendering.length());
            break;
        }
        default:
            Init();
            if (IsContainerCode(code)) MakeEmptyPayload(code, state);
            type = code;
            break;
    }
    return 0;
}

int Variant::SetType(OPExecState* state, UChar const* name, int stateFlags) {
    icu::UnicodeString const wanted(name != nullptr ? name : u"");
    Variant const* target = GetReferenceDeep();
    icu::UnicodeString const current(target->type == kCustomType && target->typeName != nullptr
                                         ? *target->typeName
                                         : icu::UnicodeString(GetBaseName(target->type)));
    if (current.caseCompare(wanted, U_FOLD_CASE_DEFAULT) == 0) return 0;
    if (flags & kVarFrozenType) {
        ReportFrozen(true, "Variant::SetType");
        return kErrFrozen;
    }
    Init();
    if (!BuildCustomInstance(state, this, wanted, name, stateFlags)) return 0;
    // Building an instance cannot leave the next assignment making a reference.
    flags &= ~kVarMakeReference;
    return 0;
}

void Variant::SetPair(OPExecState* state, Variant* first, Variant* second) {
    // Hold both across the changes: dropping an old part or reinitialising may release the last
    // other holder of a new one.
    var_ref_t_ a(first), b(second);
    if (type == kPairType && value.payload) {
        var_pair_t_* pair = static_cast<var_pair_t_*>(value.payload);
        pair->first.Set(first, state);
        pair->second.Set(second, state);
    } else {
        Init();
        auto pair = std::make_unique<var_pair_t_>();
        pair->first.Set(first, state);
        pair->second.Set(second, state);
        value.payload = pair.release();
        type = kPairType;
    }
    a.Remove(state);
    b.Remove(state);
}

void Variant::SetPair(OPExecState* state, var_ref_t_& first, var_ref_t_& second) {
    SetPair(state, first.Get(), second.Get());
}

}  // namespace orvik

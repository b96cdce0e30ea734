// Reading a value as a boolean, decimal or integer, and converting a value in place to a type code.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "foundation/osError.h"
#include "value/Variant.h"
#include "value/VariantLiteral.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

std::string ToUTF8(icu::UnicodeString const* text) {
    std::string out;
    if (text) text->toUTF8String(out);
    return out;
}

}  // namespace

// The getters of custom values consult the type's "onconvert" member first once members can run;
// until then a custom value converts by the rules for every other value.

bool Variant::GetBool() const {
    if (type == kBoolType) return value.boolean;
    if (type == kReferenceType) {
        Variant const* target = GetReference();
        return target ? target->GetBool() : false;
    }
    for (Variant const* p = parent; p; p = p->parent)
        if (p->type == kBoolType) return p->GetBool();
    switch (type) {
        case kStringType: return text && !text->isEmpty() && *text != icu::UnicodeString(u"false");
        case kCustomType: return true;
        case kArrayType: {
            var_list_t_ const* list = static_cast<var_list_t_ const*>(value.payload);
            return list && !list->empty();
        }
        case kMapType: {
            var_hash_map_t_ const* map = static_cast<var_hash_map_t_ const*>(value.payload);
            return map && !map->empty();
        }
        case kDecimalType: return value.decimal != 0.0;
        case kIntegerType: return value.integer != 0;
        default: return false;
    }
}

double Variant::GetDouble() const {
    if (type == kDecimalType) return value.decimal;
    if (type == kReferenceType) {
        Variant const* target = GetReference();
        return target ? target->GetDouble() : 0.0;
    }
    for (Variant const* p = parent; p; p = p->parent)
        if (p->type == kDecimalType) return p->GetDouble();
    switch (type) {
        case kStringType: {
            std::string const bytes = ToUTF8(text);
            return std::strtod(bytes.c_str(), nullptr);
        }
        case kBoolType: return value.boolean ? 1.0 : 0.0;
        case kIntegerType: return static_cast<double>(value.integer);
        default: return 0.0;
    }
}

long long Variant::GetInt64() const {
    if (type == kIntegerType) return value.integer;
    if (type == kReferenceType) {
        Variant const* target = GetReference();
        return target ? target->GetInt64() : 0;
    }
    for (Variant const* p = parent; p; p = p->parent)
        if (p->type == kIntegerType) return p->GetInt64();
    switch (type) {
        case kStringType: {
            std::string const bytes = ToUTF8(text);
            char const* start = bytes.c_str();
            // Leading zeros are not an octal prefix, except in a whole hexadecimal literal.
            if (!IsHex(start))
                while (*start == '0') ++start;
            // Base 0 reads like "%lli": optional sign, "0x" hexadecimal, leading "0" octal; saturates.
            return std::strtoll(start, nullptr, 0);
        }
        case kBoolType: return value.boolean ? 1 : 0;
        case kDecimalType: {
            double const x = value.decimal;
            double const r = x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
            // 2^63 is the first double outside the range; NaN fails both tests.
            if (!(r < 9223372036854775808.0 && r >= -9223372036854775808.0))
                return std::numeric_limits<long long>::min();
            return static_cast<long long>(r);
        }
        default: return 0;
    }
}

void Variant::MakeEmptyPayload(unsigned int code, OPExecState* state) {
    switch (code) {
        case kArrayType: value.payload = new var_list_t_(); break;
        case kMapType: value.payload = new var_hash_map_t_(100); break;
        case kPairType: {
            if (!state) state = GetInnermostExecState();
            var_pair_t_* pair = new var_pair_t_();
            pair->first.Set(NewVariant(state), state);
            pair->second.Set(NewVariant(state), state);
            value.payload = pair;
            break;
        }
        case kCodeType: {
            var_code_t_* c = new var_code_t_();
            c->owner = this;
            value.payload = c;
            break;
        }
        default: break;
    }
}

int Variant::SetType(unsigned int code, OPExecState* state) {
    if (code == type) return 0;
    if (RefuseIfFrozenType("Variant::SetType")) return kErrFrozen;
    if (type == kReferenceType) {
        Variant* target = GetReference();
        return target ? target->SetType(code, state) : 0;
    }
    // A reference needs a target and the parameter sets an owned object: such conversions, and
    // unknown codes, are refused without change.
    switch (code) {
        case kNullType: case kStringType: case kBoolType: case kIntegerType: case kDecimalType:
        case kArrayType: case kMapType: case kPairType: case kCodeType: case kCustomType: break;
        default: return kErrInvalidParam;
    }
    if (type == kNullType) {
        if (Variant* t = tagMembers) {
            tagMembers = nullptr;
            t->Release(nullptr);
        }
        MakeEmptyPayload(code, state);
        type = code;
        return 0;
    }
    switch (code) {
        case kDecimalType: SetDouble(GetDouble(), 0); break;
        case kIntegerType: SetInt64(GetInt64()); break;
        case kBoolType: SetBool(GetBool()); break;
        case kStringType: {
            icu::UnicodeString const copy(GetString(nullptr));
            SetString(copy.getBuffer(), copy.length());
            break;
        }
        case kArrayType: case kMapType: case kPairType: case kCodeType:
            Init();
            MakeEmptyPayload(code, state);
            type = code;
            break;
        default:  // null and custom
            Init();
            type = code;
            break;
    }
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
        var_pair_t_* pair = new var_pair_t_();
        pair->first.Set(first, state);
        pair->second.Set(second, state);
        value.payload = pair;
        type = kPairType;
    }
    a.Remove(state);
    b.Remove(state);
}

void Variant::SetPair(OPExecState* state, var_ref_t_& first, var_ref_t_& second) {
    SetPair(state, first.Get(), second.Get());
}

}  // namespace orvik

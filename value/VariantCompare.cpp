// Comparison of values: equality and order across all types, with a relative tolerance for decimals.
#include <cmath>
#include <cstdio>
#include <optional>

#include "value/SharedMap.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantHooks.h"
#include "value/WalkGuard.h"

namespace orvik {

namespace {

using icu::UnicodeString;

// The double epsilon, 2^-52.
constexpr double kDecimalTolerance = 2.220446049250313e-16;

bool TextEqual(UnicodeString const& a, UnicodeString const& b) {
    return a.length() == b.length() && a.caseCompare(b, U_FOLD_CASE_DEFAULT) == 0;
}

// The typed renderings of both, the left one copied before the right one is made.
bool RenderingsEqual(Variant const& a, Variant const& b, OPExecState* state) {
    UnicodeString const left(*a.GetStringT(state));
    return TextEqual(left, *b.GetStringT(state));
}

int RenderingsOrder(Variant const& a, Variant const& b) {
    UnicodeString const left(*a.GetStringT(nullptr));
    return left.caseCompare(*b.GetStringT(nullptr), U_FOLD_CASE_DEFAULT);
}

// The custom type's "oncompare" member; `order` receives its answer when it ran.
bool CompareHook(Variant const& a, Variant const& b, OPExecState* state, long long* order) {
    Variant result;
    if (!RunValueHook(a, u"oncompare", state, &result, b.GetReferenceDeep())) return false;
    *order = result.GetInt64();
    return true;
}

// The parent a custom value without "oncompare" is compared through, or null.
Variant const* ComparableParent(Variant const& a) {
    Variant const* p = a.ParentLink();
    return p != nullptr && p->type != kNullType ? p : nullptr;
}

bool Either(Variant const& a, Variant const& b, unsigned int code) {
    return a.type == code || b.type == code;
}

// A part or element slot, with an empty slot read as null.
class PartOf {
public:
    explicit PartOf(var_ref_t_ const& slot) : fValue(slot.Get()) {
        if (fValue == nullptr) fValue = &fNull.emplace();
    }
    Variant const& get() const { return *fValue; }

private:
    Variant const* fValue;
    std::optional<Variant> fNull;
};

// Whether comparing the value with another such one runs no page code (no type's hook, no parent's):
// an empty slot or a scalar without parent or members.
bool ComparesWithoutCode(Variant const* v) {
    if (v == nullptr) return true;
    switch (v->type) {
        case kNullType:
        case kBoolType:
        case kIntegerType:
        case kDecimalType:
        case kStringType:
            return !v->ParentLink() && !v->dataMembers && !v->tagMembers && !v->typeName;
        default:
            return false;
    }
}

}  // namespace

int fcmp(double x1, double x2, double epsilon) {
    int exponent = 0;
    std::frexp(std::fabs(x1) > std::fabs(x2) ? x1 : x2, &exponent);
    double const delta = std::ldexp(epsilon, exponent);
    double const difference = x1 - x2;
    if (difference > delta) return 1;
    if (difference < -delta) return -1;
    return 0;
}

bool Variant::OpEquals(OPExecState* state, Variant const& other) const {
    Variant const& a = *this;
    if (&a == &other) return true;
    if (a.type == other.type) {
        switch (a.type) {
            case kDecimalType:
                return fcmp(a.value.decimal, other.value.decimal, kDecimalTolerance) == 0;
            case kStringType:
                return RenderingsEqual(a, other, state);
            case kBoolType:
                return a.value.boolean == other.value.boolean;
            case kIntegerType:
                return a.value.integer == other.value.integer;
            case kNullType:
                return true;
            default:
                break;
        }
    }
    if (a.type == kCustomType) {
        long long order = 0;
        if (CompareHook(a, other, state, &order)) return order == 0;
        Variant const* p = ComparableParent(a);
        return p != nullptr && p->OpEquals(state, other);
    }
    Variant const& b = *other.GetReferenceDeep();
    if (a.type == kReferenceType) return a.GetReference()->OpEquals(state, b);
    if (a.type == kNullType) {
        if (b.type == kNullType) return true;
        if (b.type == kIntegerType || b.type == kDecimalType) return b.GetInt64() == 0;
        UChar const* s = b.GetString(state);
        return s == nullptr || s[0] == 0;
    }
    if (a.type == kPairType) {
        var_pair_t_ const* pa = static_cast<var_pair_t_ const*>(a.value.payload);
        if (b.type == kPairType) {
            VariantWalkGuard guard(&a, &b);
            // Two pairs met again inside their own comparison are not equal.
            if (guard.Revisit()) return false;
            var_pair_t_ const* pb = static_cast<var_pair_t_ const*>(b.value.payload);
            PartOf const a1(pa->first), a2(pa->second), b1(pb->first), b2(pb->second);
            return a1.get().OpEquals(state, b1.get()) && a2.get().OpEquals(state, b2.get());
        }
        if (b.type == kStringType) {
            PartOf const first(pa->first);
            return RenderingsEqual(first.get(), b, nullptr);
        }
    }
    if (b.type == kPairType) {
        // A pair whose name leads back to the pair stands for nothing that could be equal.
        VariantWalkGuard guard(&a, &b);
        if (guard.Revisit()) return false;
        PartOf const first(static_cast<var_pair_t_ const*>(b.value.payload)->first);
        return a.OpEquals(state, first.get());
    }
    if (Either(a, b, kBoolType)) return a.GetBool() == b.GetBool();
    if (Either(a, b, kDecimalType)) return fcmp(a.GetDouble(), b.GetDouble(), kDecimalTolerance) == 0;
    if (Either(a, b, kIntegerType)) return a.GetInt64() == b.GetInt64();
    if (Either(a, b, kStringType)) return RenderingsEqual(a, b, state);
    if (Either(a, b, kArrayType)) {
        var_list_t_ const* la = a.GetArray();
        var_list_t_ const* lb = b.GetArray();
        if (la == nullptr || lb == nullptr || la->size() != lb->size()) return false;
        VariantWalkGuard guard(la, lb);
        if (guard.Revisit()) return false;
        for (unsigned int i = 0; i < la->size(); ++i) {
            PartOf const ea((*la)[i]), eb((*lb)[i]);
            if (!ea.get().OpEquals(state, eb.get())) return false;
        }
        return true;
    }
    if (Either(a, b, kMapType)) {
        var_hash_map_t_ const* ma = a.GetMap();
        var_hash_map_t_ const* mb = b.GetMap();
        if (ma == nullptr || mb == nullptr) return false;
        VariantWalkGuard guard(ma, mb);
        if (guard.Revisit()) return false;
        // An entry's comparison may run page code (a type's oncompare) that changes either map: from
        // the first such entry on, the entries are compared as they were then. A site's shared map is
        // read under its guard.
        std::vector<SharedMapEntry> entries;
        if (!ma->SharedGuard() && !mb->SharedGuard()) {
            if (ma->size() != mb->size()) return false;
            auto it = ma->begin();
            for (; it != ma->end(); ++it) {
                auto const found = mb->find(it->first);
                if (found == mb->end()) return false;
                if (!ComparesWithoutCode(it->second.Get()) || !ComparesWithoutCode(found->second.Get()))
                    break;
                PartOf const ea(it->second), eb(found->second);
                if (!ea.get().OpEquals(state, eb.get())) return false;
            }
            for (; it != ma->end(); ++it) entries.emplace_back(it->first, it->second);
        } else {
            if (ma->SharedGuard()) {
                entries = SharedMapEntries(*ma);
            } else {
                entries.reserve(ma->size());
                for (auto const& entry : *ma) entries.emplace_back(entry.first, entry.second);
            }
            if (entries.size() != (mb->SharedGuard() ? SharedMapSize(*mb) : mb->size())) return false;
        }
        for (SharedMapEntry const& entry : entries) {
            var_ref_t_ other;
            if (mb->SharedGuard()) {
                if (!SharedMapFind(*mb, entry.first, other)) return false;
            } else {
                auto const found = mb->find(entry.first);
                if (found == mb->end()) return false;
                other = found->second;
            }
            PartOf const ea(entry.second), eb(other);
            if (!ea.get().OpEquals(state, eb.get())) return false;
        }
        return true;
    }
    return false;
}

bool Variant::OpEquals(OPExecState* state, UChar const* text) const {
    UnicodeString const wanted(text != nullptr ? text : u"");
    Variant const* target = GetReferenceDeep();
    if (target->type == kPairType) {
        // A pair stands for its first part, its name.
        PartOf const first(static_cast<var_pair_t_ const*>(target->value.payload)->first);
        return first.get().GetStringT(state)->caseCompare(wanted, U_FOLD_CASE_DEFAULT) == 0;
    }
    return GetStringT(state)->caseCompare(wanted, U_FOLD_CASE_DEFAULT) == 0;
}

// Order by the rules shared by less and greater; `sign` is -1 for less and 1 for greater.
bool Variant::Ordered(OPExecState* state, Variant const& other, int sign) const {
    Variant const& a = *this;
    if (a.type == kCustomType) {
        long long order = 0;
        if (CompareHook(a, other, state, &order)) return sign < 0 ? order < 0 : order > 0;
        Variant const* p = ComparableParent(a);
        return p != nullptr && p->Ordered(state, other, sign);
    }
    Variant const& b = *other.GetReferenceDeep();
    if (a.type == kReferenceType) return a.GetReference()->Ordered(state, b, sign);
    if (Either(a, b, kBoolType))
        return sign < 0 ? (!a.GetBool() && b.GetBool()) : (a.GetBool() && !b.GetBool());
    if (Either(a, b, kDecimalType)) return fcmp(a.GetDouble(), b.GetDouble(), kDecimalTolerance) == sign;
    if (Either(a, b, kIntegerType))
        return sign < 0 ? a.GetInt64() < b.GetInt64() : a.GetInt64() > b.GetInt64();
    if (Either(a, b, kStringType)) {
        int const order = RenderingsOrder(a, b);
        return sign < 0 ? order < 0 : order > 0;
    }
    if (a.type == kPairType) {
        VariantWalkGuard guard(&a, &b);
        // A pair whose name leads back to the pair is not in order with anything.
        if (guard.Revisit()) return false;
        PartOf const first(static_cast<var_pair_t_ const*>(a.value.payload)->first);
        if (b.type == kPairType) {
            PartOf const otherFirst(static_cast<var_pair_t_ const*>(b.value.payload)->first);
            return first.get().Ordered(state, otherFirst.get(), sign);
        }
        return first.get().Ordered(state, b, sign);
    }
    if (Either(a, b, kArrayType)) {
        var_list_t_ const* la = a.GetArray();
        var_list_t_ const* lb = b.GetArray();
        if (la == nullptr || lb == nullptr) return false;
        if (sign > 0) {
            // Greater means neither equal nor less; when either answer met a container inside its own
            // comparison, the arrays are not in order at all.
            unsigned long const revisits = VariantWalkGuard::Revisits();
            bool const greater = !a.OpEquals(state, b) && !a.Ordered(state, b, -1);
            return greater && VariantWalkGuard::Revisits() == revisits;
        }
        VariantWalkGuard guard(la, lb);
        // Arrays met again inside their own comparison are not in order.
        if (guard.Revisit()) return false;
        unsigned int const n = la->size() < lb->size() ? la->size() : lb->size();
        for (unsigned int i = 0; i < n; ++i) {
            PartOf const ea((*la)[i]), eb((*lb)[i]);
            if (ea.get().Ordered(state, eb.get(), -1)) return true;
            if (eb.get().Ordered(state, ea.get(), -1)) return false;
        }
        return la->size() < lb->size();
    }
    return false;
}

bool Variant::OpLT(OPExecState* state, Variant const& other) const {
    return Ordered(state, other, -1);
}

bool Variant::OpGT(OPExecState* state, Variant const& other) const {
    return Ordered(state, other, 1);
}

bool Variant::operator==(Variant const& other) const {
    std::fputs("Variant::operator== called. Please report what you were doing so it can be fixed.\n", stdout);
    OPExecState* innermost = GetInnermostExecState();
    if (innermost == nullptr) return false;
    return OpEquals(innermost, other);
}

}  // namespace orvik

// Assignment by value and the move primitive beneath it.
#include "value/VariantAssign.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <unordered_set>
#include <vector>

#include "foundation/osError.h"
#include "value/CustomRecord.h"
#include "value/LentValue.h"
#include "value/SharedMap.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantHooks.h"
#include "value/WalkGuard.h"
#include "value/var_code_t_.h"

namespace orvik {

void Variant::Steal(Variant& source, bool repoint) {
    if (&source == this) return;
    // A reference may always absorb the value it points at.
    if (!(type == kReferenceType && value.payload == &source)) {
        if (RefuseIfFrozenValue("Variant::Steal")) return;
        if ((flags & kVarFrozenType) && type != source.GetReferenceDeep()->type) {
            ReportFrozen(true, "Variant::Steal");
            return;
        }
        if (type == kMapType && SharedMapOf(this)) {
            RefuseSharedMapChange("Variant::Steal");
            return;
        }
    }
    unsigned int const hadMakeReference = flags & kVarMakeReference;
    // The source may be held only by this value's old content, which Init releases.
    LentValue pin(&source, nullptr);
    Init();

    if (source.type == kReferenceType) {
        if (Variant* target = static_cast<Variant*>(source.value.payload)) target->RemoveReferenced(&source);
    }
    value = source.value;
    customDestructor = source.customDestructor;
    source.value.integer = 0;
    source.customDestructor = nullptr;

    typeName = source.typeName;
    source.typeName = nullptr;
    type = source.type;
    source.type = kNullType;
    if (type == kReferenceType) {
        if (Variant* target = static_cast<Variant*>(value.payload)) target->AddReferenced(this);
    } else if (type == kCodeType) {
        if (var_code_t_* c = static_cast<var_code_t_*>(value.payload)) c->owner = this;
    }

    parent = source.parent;
    source.parent = nullptr;
    if (parent) parent->child = this;
    dataMembers = source.dataMembers;
    source.dataMembers = nullptr;
    tagMembers = source.tagMembers;
    source.tagMembers = nullptr;

    if (source.text) {
        if (!text) text = NewTextObject();
        *text = *source.text;
    }

    unsigned int constexpr kCarried =
        kVarFrozenType | kVarFrozenValue | kVarMovable | kVarKeyword | kVarTraceCalls | kVarShared;
    flags = hadMakeReference | (source.flags & (kVarMakeReference | kCarried));

    if (repoint) {
        if (Variant* r = source.firstReferrer) r->SetReference(this);
        if (Variant* r = source.secondReferrer) r->SetReference(this);
        while (source.moreReferrers && !source.moreReferrers->empty()) {
            Variant* r = source.moreReferrers->back();
            r->SetReference(this);
            // A referrer that refuses (frozen) is dropped from the source's list so the loop ends.
            if (!source.moreReferrers->empty() && source.moreReferrers->back() == r)
                source.RemoveReferenced(r);
        }
    }
}

namespace {

// Tells assignment walks apart from the other guarded walks over the same values.
char const kAssignWalk = 0;

unsigned int constexpr kAssignCarried = kVarKeyword | kVarResolvedParam | kVarTransient;

bool IsScalarType(unsigned int code) {
    return code == kNullType || code == kBoolType || code == kIntegerType || code == kDecimalType ||
           code == kStringType;
}

bool ShareableArray(Variant const& source);

// Runs the "onassign" member of `target` with `source` as its one parameter; true when the member ran
// and its result reads true.
bool RunAssignHook(OPExecState* state, Variant& target, Variant const& source) {
    Variant result;
    return RunValueHook(target, u"onassign", state, &result, const_cast<Variant*>(&source)) &&
           result.GetBool();
}

}  // namespace

Variant& Variant::OpAssign(OPExecState* state, Variant const& source) {
    if (&source == this) return *this;
    // A null, boolean, integer or decimal without parent or members, into a scalar that is plain,
    // unfrozen and not shared: what the scalar copy below does, without the general checks.
    unsigned int const sourceType = source.type;
    if ((sourceType == kIntegerType || sourceType == kDecimalType || sourceType == kBoolType ||
         sourceType == kNullType) &&
        (type == kIntegerType || type == kDecimalType || type == kBoolType || type == kNullType ||
         type == kStringType)) {
        unsigned int const sf = source.flags.load(std::memory_order_relaxed);
        unsigned int const tf = flags.load(std::memory_order_relaxed);
        if (!(sf & (kVarMovable | kVarMakeReference)) &&
            !(tf & (kVarFrozenType | kVarFrozenValue | kVarShared)) && !parent && !dataMembers &&
            !tagMembers && !typeName && !source.ParentLink() && !LoadLink(source.dataMembers) &&
            !LoadLink(source.tagMembers)) {
            if (text) text->remove();
            type = sourceType;
            value = source.value;
            flags.store((tf & kVarMakeReference) | (sf & kVarKeyword), std::memory_order_relaxed);
            return *this;
        }
    }
    return AssignGeneral(state, source);
}

[[gnu::noinline]] Variant& Variant::AssignGeneral(OPExecState* state, Variant const& source) {
    if (!state) state = GetInnermostExecState();
    Variant const& from = *source.GetReferenceDeep();
    if (type != from.type && RefuseIfFrozenType("Variant::operator=")) return *this;
    if (RefuseIfFrozenValue("Variant::operator=")) return *this;
    if (type == kMapType && SharedMapOf(this)) {
        RefuseSharedMapChange("Variant::operator=");
        return *this;
    }
    if ((source.flags & kVarMovable) && source.type != kReferenceType) {
        Steal(const_cast<Variant&>(source), true);
        return *this;
    }
    if (source.flags & kVarMakeReference) {
        SetReference(const_cast<Variant*>(&from));
        const_cast<Variant&>(source).flags &= ~kVarMakeReference;
        return *this;
    }
    if (source.type == kReferenceType) return OpAssign(state, from);
    if (type == kReferenceType) {
        if (Variant* target = GetReference()) target->OpAssign(state, source);
        return *this;
    }
    // A custom type may take the assignment itself and keep its own content.
    if (type == kCustomType && RunAssignHook(state, *this, source)) {
        flags |= source.flags & kAssignCarried;
        return *this;
    }
    // A scalar without parent or members is copied in place; the result is what the general copy and
    // Steal below would leave.
    if (IsScalarType(source.type) && type != kCustomType && !source.ParentLink() &&
        !LoadLink(source.dataMembers) && !LoadLink(source.tagMembers)) {
        unsigned int const kept = flags.load(std::memory_order_relaxed) & kVarMakeReference;
        if (IsScalarType(type) && !parent && !dataMembers && !tagMembers && !typeName &&
            !(flags.load(std::memory_order_relaxed) & kVarShared)) {
            if (text && source.type != kStringType) text->remove();
        } else {
            Init();
        }
        type = source.type;
        if (source.type == kStringType) {
            value.integer = 0;
            if (!text) text = NewTextObject();
            if (source.text)
                *text = *source.text;
            else
                text->remove();
        } else {
            value = source.value;
        }
        flags.store(kept | (source.flags.load(std::memory_order_relaxed) & kVarKeyword),
                    std::memory_order_relaxed);
        return *this;
    }
    // A container that reaches itself is copied once: met again inside its own copy, it is shared.
    // An array whose list is marked held alone reaches nothing twice, itself included, and needs no
    // guard: a value nested thousands deep then pays for none at each level.
    std::optional<VariantWalkGuard> walk;
    if (!(source.type == kArrayType && source.value.payload &&
          static_cast<var_list_t_ const*>(source.value.payload)->HeldAloneMark())) {
        walk.emplace(&source, &kAssignWalk);
        if (walk->Revisit()) {
            SetReference(const_cast<Variant*>(&source));
            return *this;
        }
    }

    // The copy takes each payload's type as soon as it holds the payload, so that a copy that cannot
    // get memory halfway frees what it made.
    Variant copy;
    switch (source.type) {
        case kCodeType: {
            var_code_t_ const* code = static_cast<var_code_t_ const*>(source.value.payload);
            var_code_t_* c = code ? new var_code_t_(*code) : new var_code_t_();
            c->owner = this;
            copy.value.payload = c;
            copy.type = kCodeType;
            break;
        }
        case kMapType: {
            var_hash_map_t_* map = new var_hash_map_t_(100);
            copy.value.payload = map;
            copy.type = kMapType;
            if (source.value.payload) *map = *static_cast<var_hash_map_t_ const*>(source.value.payload);
            break;
        }
        case kArrayType: {
            var_list_t_* list = new var_list_t_();
            copy.value.payload = list;
            copy.type = kArrayType;
            if (auto const* from = static_cast<var_list_t_ const*>(source.value.payload)) {
                // Values that nothing but the array reaches are shared with the copy, not copied.
                if (!(ShareableArray(source) && list->ShareFrom(*from))) *list = *from;
            }
            break;
        }
        case kPairType: {
            var_pair_t_* pair = new var_pair_t_();
            copy.value.payload = pair;
            copy.type = kPairType;
            pair->first.Set(NewVariant(state), state);
            pair->second.Set(NewVariant(state), state);
            var_pair_t_* parts = static_cast<var_pair_t_*>(source.value.payload);
            if (parts) {
                pair->first->OpAssign(state, *parts->first.AssureVar(state));
                pair->second->OpAssign(state, *parts->second.AssureVar(state));
            }
            break;
        }
        case kStringType:
            copy.text = NewTextObject(source.text ? *source.text : icu::UnicodeString());
            break;
        case kBoolType:
        case kIntegerType:
        case kDecimalType:
            copy.value = source.value;
            break;
        case kDBInputType:
        case kDBOutputType:
            copy.SetReference(const_cast<Variant*>(&source));
            break;
        case kCustomType:
            copy.type = kCustomType;
            CopyCustomRecord(source, copy);
            break;
        case kNullType:
            break;
        default:
            return *this;
    }
    if (source.type != kDBInputType && source.type != kDBOutputType) copy.type = source.type;
    // The source may be a shared constant whose links another thread is making: read them once.
    if (Variant const* sourceParent = source.ParentLink()) {
        Variant* p = NewVariant(state);
        p->Retain();
        copy.parent = p;
        p->OpAssign(state, *sourceParent);
        p->child = &copy;
    }
    if (Variant const* sourceData = LoadLink(source.dataMembers)) {
        Variant* table = NewVariant(state);
        table->Retain();
        copy.dataMembers = table;
        table->SetType(kMapType, state);
        var_hash_map_t_ const* members = sourceData->GetMap();
        if (members) orvik_copyDataMembers(state, members, table->GetMap());
    }
    if (Variant* sourceTags = LoadLink(source.tagMembers)) {
        sourceTags->Retain();
        copy.tagMembers = sourceTags;
    }
    if (copy.type == kCustomType) {
        if (IsInternedTypeName(source.typeName))
            copy.SetTypeName(static_cast<icu::UnicodeString const*>(source.typeName));
        else if (source.typeName)
            copy.SetTypeName(source.typeName->getTerminatedBuffer());
        RunAssignHook(state, copy, source);
    }
    copy.flags |= source.flags & kAssignCarried;
    Steal(copy, true);
    return *this;
}

namespace {

// Whether `v` is reached only through its one holder, with nothing a copy would leave out or change:
// no flags, parent, members, type name or references to it.
bool Unshared(Variant const& v) {
    return v.GetRefCount() == 1 && v.flags.load(std::memory_order_relaxed) == 0 && !v.parent && !v.child &&
           !v.dataMembers && !v.tagMembers && !v.typeName && !v.HasReferrers();
}

// Whether a copy of the value `e`, held by its slot alone, would be `e` over again, and how to go on:
// an array's list (null when it has none) is left in `below` for the caller to look at.
bool CopiesAsItself(Variant const& e, var_list_t_ const*& below) {
    below = nullptr;
    if (!Unshared(e)) return false;
    if (e.type == kArrayType) {
        if (e.text && !e.text->isEmpty()) return false;
        below = static_cast<var_list_t_ const*>(e.value.payload);
        return true;
    }
    if (e.type == kStringType) return e.value.integer == 0;
    return IsScalarType(e.type) && !(e.text && !e.text->isEmpty());
}

// Whether every value under the list is held by its slot alone and copies as itself, all the way
// down. A list found so is marked (var_list_t_::MarkHeldAlone) and a marked one is taken at its mark,
// so a value that keeps wrapping itself is walked no deeper than its last wrap.
bool HeldAloneTree(var_list_t_ const* top) {
    if (!top || top->HeldAloneMark()) return true;
    // A list of scalars and marked lists, the usual case, is found so without the walk's lists.
    bool deeper = false;
    for (var_ref_t_ const* slot = top->PeekBegin(); slot != top->PeekEnd() && !deeper; ++slot) {
        Variant const* e = slot->Get();
        var_list_t_ const* below = nullptr;
        if (!e || !CopiesAsItself(*e, below)) return false;
        deeper = below && !below->HeldAloneMark();
    }
    if (!deeper) {
        top->MarkHeldAlone();
        return true;
    }
    std::vector<var_list_t_ const*> pending{top};
    std::vector<var_list_t_ const*> walked;
    while (!pending.empty()) {
        var_list_t_ const* list = pending.back();
        pending.pop_back();
        walked.push_back(list);
        for (var_ref_t_ const* slot = list->PeekBegin(); slot != list->PeekEnd(); ++slot) {
            Variant const* e = slot->Get();
            var_list_t_ const* below = nullptr;
            if (!e || !CopiesAsItself(*e, below)) return false;
            if (below && !below->HeldAloneMark()) pending.push_back(below);
        }
    }
    for (var_list_t_ const* list : walked) list->MarkHeldAlone();
    return true;
}

// Whether a copy of the array `source` may share its list's block: an array that no other thread
// reads in place (no constant, prototype or frozen value, no pinned list) and whose values are all
// held by it alone, so that nobody holds a way to change them.
bool ShareableArray(Variant const& source) {
    auto const* list = static_cast<var_list_t_ const*>(source.value.payload);
    return list && !list->Pinned() &&
           !(source.flags.load(std::memory_order_relaxed) &
             (kVarConstant | kVarPrototype | kVarFrozenType | kVarFrozenValue | kVarShared)) &&
           HeldAloneTree(list);
}

// The hand-over both moves below share: `target` gives up `old`, its list or map, emptied, and takes
// the source's content (Steal, repointing referrers as `repoint` says); the source keeps `old` when it
// was left empty, so the dropped operand takes it back to its pool. The target is detached before its
// elements go, as Init does: releasing them may run code that looks at the target. Both values are
// held by the instruction's operands meanwhile.
template <typename Body>
void HandOverKeepingBody(OPExecState* state, Variant& target, Variant& source, Body* old, unsigned int type,
                         bool repoint) {
    target.type = kNullType;
    target.value.integer = 0;
    target.customDestructor = nullptr;
    target.child = nullptr;
    if (target.text) EmptyText(*target.text);
    old->clear(state);
    // A source with nothing but its body (no flags, links, text or referrers) into the target, which
    // the callers found as plain and which holds nothing now, is what Steal would leave, done directly.
    if (source.flags.load(std::memory_order_relaxed) == 0 && !source.parent && !source.child &&
        !source.dataMembers && !source.tagMembers && !source.typeName && !source.customDestructor &&
        !(source.text && !source.text->isEmpty()) && !source.HasReferrers()) {
        target.value = source.value;
        target.type = source.type;
        target.flags.store(0, std::memory_order_relaxed);
        source.value.integer = 0;
        source.type = kNullType;
    } else {
        target.Steal(source, repoint);
    }
    if (source.type == kNullType && !source.value.payload) {
        source.value.payload = old;
        source.type = type;
    } else {
        delete old;
    }
}

// Moves the fresh array `source` into `target`, a plain array, as Steal does, and leaves the target's
// old list, emptied, with the source: the dropped operand goes back to the thread's pool of arrays
// with its room, and the next array made there needs no new list. False, changing nothing, for any
// other target.
bool MoveArrayKeepingList(OPExecState* state, Variant& target, Variant& source) {
    auto* old = static_cast<var_list_t_*>(target.value.payload);
    if (target.type != kArrayType || !old || !source.value.payload ||
        target.flags.load(std::memory_order_relaxed) != 0 || target.parent || target.dataMembers ||
        target.tagMembers || target.typeName)
        return false;
    HandOverKeepingBody(state, target, source, old, kArrayType, true);
    return true;
}

// Whether a copy of the array `v` (its one holder's) would be `v` over again: every value under it
// a plain scalar or such an array, each held by its slot alone.
bool MovableArray(Variant const& v) {
    var_list_t_ const* list = nullptr;
    return CopiesAsItself(v, list) && HeldAloneTree(list);
}

// Moves the fresh map `source`, held by its operand alone, into `target`, a plain map, as the
// hand-over does, and leaves the target's old map, emptied, with the source: the dropped operand takes
// it back to the pool of maps. False, changing nothing, for any other pair.
bool MoveMapKeepingMap(OPExecState* state, Variant& target, Variant& source) {
    auto* old = static_cast<var_hash_map_t_*>(target.value.payload);
    if (&target == &source || target.type != kMapType || source.type != kMapType || !old ||
        !source.value.payload || source.GetRefCount() != 1 ||
        source.flags.load(std::memory_order_relaxed) != 0 || source.parent || source.child ||
        source.dataMembers || source.tagMembers || source.typeName || source.HasReferrers() ||
        target.flags.load(std::memory_order_relaxed) != 0 || target.parent || target.dataMembers ||
        target.tagMembers || target.typeName || old->SharedGuard())
        return false;
    HandOverKeepingBody(state, target, source, old, kMapType, false);
    return true;
}

}  // namespace

void PinContainers(Variant& v) {
    // Most values pinned are a page's text and numbers, with nothing under them: no walk, no sets.
    auto const leaf = [](Variant const* value) {
        return !value || (value->type != kArrayType && value->type != kMapType && value->type != kPairType &&
                          !value->ParentLink() && !value->dataMembers);
    };
    if (leaf(&v)) return;
    std::vector<Variant*> pending{&v};
    std::unordered_set<Variant const*> seen;
    while (!pending.empty()) {
        Variant* value = pending.back();
        pending.pop_back();
        if (leaf(value) || !seen.insert(value).second) continue;
        switch (value->type) {
            case kArrayType:
                if (auto* list = static_cast<var_list_t_*>(value->value.payload)) {
                    list->Pin();
                    for (var_ref_t_ const* slot = list->PeekBegin(); slot != list->PeekEnd(); ++slot)
                        pending.push_back(slot->Get());
                }
                break;
            case kMapType:
                if (auto const* map = static_cast<var_hash_map_t_ const*>(value->value.payload))
                    for (auto const& entry : *map) pending.push_back(entry.second.Get());
                break;
            case kPairType:
                if (auto const* pair = static_cast<var_pair_t_ const*>(value->value.payload)) {
                    pending.push_back(pair->first.Get());
                    pending.push_back(pair->second.Get());
                }
                break;
            default:
                break;
        }
        pending.push_back(value->ParentLink());
        pending.push_back(value->dataMembers);
    }
}

bool HeldAloneValue(Variant const& v) {
    var_list_t_ const* below = nullptr;
    return CopiesAsItself(v, below) && (!below || below->HeldAloneMark());
}

void AssignDropped(OPExecState* state, Variant& target, Variant& source) {
    if (&source != &target && source.type == kArrayType && target.type != kReferenceType &&
        target.type != kCustomType &&
        !(target.flags.load(std::memory_order_relaxed) & (kVarFrozenType | kVarFrozenValue)) &&
        MovableArray(source)) {
        if (MoveArrayKeepingList(state, target, source)) return;
        target.Steal(source, true);
        return;
    }
    // A value that asks to be referred to (a constructor's result), held by nobody else: the target
    // would refer to it and take its content when the operand goes; it takes the content now.
    unsigned int const sourceFlags = source.flags.load(std::memory_order_relaxed);
    if ((sourceFlags & kVarMakeReference) && !(sourceFlags & kVarMovable) && &source != &target &&
        target.type != kReferenceType && target.type != kCustomType &&
        !(target.flags.load(std::memory_order_relaxed) & kVarShared) &&
        !(target.type == kMapType && SharedMapOf(&target))) {
        source.flags.fetch_and(~kVarMakeReference, std::memory_order_relaxed);
        if (MoveMapKeepingMap(state, target, source) || HandOverDropped(target, source)) return;
        source.flags.fetch_or(kVarMakeReference, std::memory_order_relaxed);
    }
    target.OpAssign(state, source);
}

bool HandOverDropped(Variant& target, Variant& source) {
    if (&target == &source || source.GetRefCount() != 1) return false;
    unsigned int const type = source.type;
    if (!IsScalarType(type) && type != kArrayType && type != kMapType) return false;
    if ((source.flags.load(std::memory_order_relaxed) &
         (kVarShared | kVarNativeRecord | kVarFrozenType | kVarFrozenValue)) ||
        source.parent || source.child || source.dataMembers || source.tagMembers || source.typeName)
        return false;
    std::vector<Variant*>* const more =
        std::atomic_ref<std::vector<Variant*>*>(source.moreReferrers).load(std::memory_order_acquire);
    if (more && !more->empty()) return false;
    Variant* const first = std::atomic_ref<Variant*>(source.firstReferrer).load(std::memory_order_acquire);
    Variant* const second = std::atomic_ref<Variant*>(source.secondReferrer).load(std::memory_order_acquire);
    if (target.type == kReferenceType && target.value.payload == &source) {
        // Either slot may hold the one referrer (an earlier one may have left the other).
        if (!(first == &target && !second) && !(second == &target && !first)) return false;
        // What the drop's hand-over does: the referrer absorbs the content.
        target.Steal(source, false);
        return true;
    }
    if (first || second ||
        (target.flags.load(std::memory_order_relaxed) & (kVarFrozenType | kVarFrozenValue)))
        return false;
    // Referring clears the target first; the drop then moves the content in.
    target.Init();
    target.Steal(source, false);
    return true;
}

Variant& Variant::operator=(Variant const& source) {
    std::fputs("Variant::operator= called. Please report what you were doing so it can be fixed.\n", stdout);
    if (OPExecState* state = GetInnermostExecState()) OpAssign(state, source);
    return *this;
}

}  // namespace orvik

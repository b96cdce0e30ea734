// Member tables, the shared tables of the built-in types, and member dispatch.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "foundation/osCriticalSection.h"
#include "foundation/osError.h"
#include "value/CustomRecord.h"
#include "value/Prototypes.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

icu::UnicodeString const KeyUnknownTag(u"_unknowntag");
icu::UnicodeString const KeyProtoTypes(u"__prototypes__");
icu::UnicodeString const KeyNullOps(u"__null__");
icu::UnicodeString const KeyStringOps(u"__string__");
icu::UnicodeString const KeyArrayOps(u"__array__");
icu::UnicodeString const KeyMapOps(u"__map__");
icu::UnicodeString const KeyPairOps(u"__pair__");
icu::UnicodeString const KeyIntegerOps(u"__integer__");
icu::UnicodeString const KeyCodeOps(u"__tag__");
icu::UnicodeString const KeyDBInputOps(u"__dbinput__");
icu::UnicodeString const KeyDBOutputOps(u"__dboutput__");
icu::UnicodeString const gUFalse(u"false");
icu::UnicodeString const OnCompare(u"oncompare");
icu::UnicodeString const OnSerialize(u"onSerialize");
icu::UnicodeString const OnDeserialize(u"onDeserialize");

namespace {

// A process-lived value: counted once by its global holder and never released.
Variant* NewHeldValue() {
    Variant* v = Variant::_New();
    v->Retain();
    return v;
}

}  // namespace

Variant* const Prototypes = NewHeldValue();

namespace {

// The current shared table of one built-in type. `table` is counted by the slot; it is written under
// gTablesWriter and gTablesLock (exclusive), and read under either.
struct NativeSlot {
    unsigned int type;
    icu::UnicodeString const* key;
    Variant* table;
};

NativeSlot NullOps{kNullType, &KeyNullOps, NewHeldValue()};
NativeSlot StringOps{kStringType, &KeyStringOps, NewHeldValue()};
NativeSlot ArrayOps{kArrayType, &KeyArrayOps, NewHeldValue()};
NativeSlot MapOps{kMapType, &KeyMapOps, NewHeldValue()};
NativeSlot PairOps{kPairType, &KeyPairOps, NewHeldValue()};
NativeSlot IntegerOps{kIntegerType, &KeyIntegerOps, NewHeldValue()};
NativeSlot CodeOps{kCodeType, &KeyCodeOps, NewHeldValue()};
NativeSlot DBInputOps{kDBInputType, &KeyDBInputOps, NewHeldValue()};
NativeSlot DBOutputOps{kDBOutputType, &KeyDBOutputOps, NewHeldValue()};

// In the order InitNativeTypes fills them.
constexpr int kSlotCount = 9;
NativeSlot* const gSlots[kSlotCount] = {&NullOps,    &StringOps, &ArrayOps,   &MapOps,     &PairOps,
                                        &IntegerOps, &CodeOps,   &DBInputOps, &DBOutputOps};

// Serialises additions (snapshot, build, publish). Recursive: registering members may add members.
std::recursive_mutex gTablesWriter;
// Guards the slots' table pointers and the entries of Prototypes against readers.
std::shared_mutex gTablesLock;
// Bumped at every publication; a thread whose copy is older refreshes its tables.
std::atomic<std::uint64_t> gTablesGeneration{1};

// The tables this thread last read, counted, so that a table handed out stays alive while the
// thread uses it even when another thread replaces it.
struct ThreadTables {
    std::uint64_t generation = 0;
    var_ref_t_ tables[kSlotCount];
};
thread_local ThreadTables tTables;

int SlotIndex(unsigned int type) {
    for (int i = 0; i < kSlotCount; ++i)
        if (gSlots[i]->type == type) return i;
    return -1;
}

void RefreshThreadTables() {
    if (tTables.generation == gTablesGeneration.load(std::memory_order_acquire)) return;
    // The tables given up are released after the lock is left: releasing may run code.
    var_ref_t_ previous[kSlotCount];
    {
        std::shared_lock lock(gTablesLock);
        for (int i = 0; i < kSlotCount; ++i) {
            previous[i].Assign(tTables.tables[i], nullptr);
            tTables.tables[i].Set(gSlots[i]->table, nullptr);
        }
        tTables.generation = gTablesGeneration.load(std::memory_order_relaxed);
    }
}

// A new map value holding the entries of `from` (sharing their values), counted once for the caller.
Variant* CopyTable(Variant const* from) {
    Variant* table = NewHeldValue();
    table->SetType(kMapType, nullptr);
    var_hash_map_t_* to = table->GetMap();
    var_hash_map_t_ const* source =
        from && from->type == kMapType ? static_cast<var_hash_map_t_ const*>(from->value.payload) : nullptr;
    if (to && source)
        for (auto const& entry : *source) (*to)[entry.first].Set(entry.second.Get(), nullptr);
    return table;
}

// Makes `fresh` (counted once by the caller, handed over) the slot's table. Caller holds gTablesWriter.
// A published table is frozen: every thread reads it without a lock, and scripts reach it (through
// "properties"), so it is never changed again; additions go into a copy.
void Publish(NativeSlot& slot, Variant* fresh) {
    fresh->flags.fetch_or(kVarFrozenValue | kVarFrozenType);
    Variant* old = nullptr;
    {
        std::unique_lock lock(gTablesLock);
        old = slot.table;
        slot.table = fresh;
        if (Prototypes->type == kMapType) {
            var_hash_map_t_* protos = static_cast<var_hash_map_t_*>(Prototypes->value.payload);
            // The slot still counts the old table, so this cannot free it under the lock.
            if (protos) (*protos)[*slot.key].Set(fresh, nullptr);
        }
        gTablesGeneration.fetch_add(1, std::memory_order_release);
    }
    if (old) old->Release(nullptr);
}

// The member of that name in a table; a table that is no map holds no members.
Variant* FindIn(Variant const* table, icu::UnicodeString const& name) {
    if (!table || table->type != kMapType || !table->value.payload) return nullptr;
    auto const* map = static_cast<var_hash_map_t_ const*>(table->value.payload);
    auto it = map->find(name);
    return it == map->end() ? nullptr : it->second.Get();
}

// Walks from `start` up its parents (made on the way) looking in each member-tag table.
Variant* FindTagUp(Variant const* start, icu::UnicodeString const& name) {
    for (Variant const* c = start; c; c = c->GetParent())
        if (Variant* member = FindIn(c->GetTagMembers(), name)) return member;
    return nullptr;
}

}  // namespace

bool HasSharedMemberTable(unsigned int type) {
    return SlotIndex(type) >= 0;
}

Variant* GetNativeTypeTable(unsigned int type) {
    int const i = SlotIndex(type);
    if (i < 0) return nullptr;
    RefreshThreadTables();
    return tTables.tables[i].Get();
}

void AddNativeMember(var_hash_map_t_& table, icu::UnicodeString const& name,
                     var_code_t_::TagFunction function) {
    // Always a new value: the one held before may be shared with a published table.
    Variant* member = Variant::_New();
    table[name].Set(member, nullptr);
    member->SetType(kCodeType, nullptr);
    if (var_code_t_* code = member->GetCode()) code->SetCode(function);
    // Shared by every value of the type on every thread: running it only reads it.
    member->flags.fetch_or(kVarFrozenValue | kVarFrozenType);
}

void Variant::InitNativeTypes(SessionInfo* session) {
    {
        std::lock_guard writer(gTablesWriter);
        {
            std::unique_lock lock(gTablesLock);
            Prototypes->SetType(kMapType, nullptr);
        }
        for (NativeSlot* slot : gSlots) {
            Variant* fresh = CopyTable(slot->table);
            if (var_hash_map_t_* map = fresh->GetMap()) AddBuiltInMembers(slot->type, *map);
            Publish(*slot, fresh);
        }
    }
    PublishPrototypes(session);
}

void Variant::InitNativeTypeMembers() const {
    Variant* self = const_cast<Variant*>(this);
    if (HasSharedMemberTable(type)) {
        Variant* shared = GetNativeTypeTable(type);
        osCriticalSectionGuard guard(GetLock());
        if (tagMembers == shared) return;
        if (shared) shared->Retain();
        Variant* old = tagMembers;
        PublishLink(self->tagMembers, shared);
        if (old) old->Release(nullptr);
        return;
    }
    if (type != kBoolType && type != kDecimalType) return;
    osCriticalSectionGuard guard(GetLock());
    if (!tagMembers) {
        Variant* table = NewVariant(nullptr);
        table->Retain();
        table->SetType(kMapType, nullptr);
        PublishLink(self->tagMembers, table);
    }
    tagMembers->SetType(kMapType, nullptr);
}

Variant* Variant::GetTagMembers() const {
    // Values of a shared type always meet their type's current table, so an addition reaches every
    // value at once and lookups never write into shared constants.
    if (HasSharedMemberTable(type)) return GetNativeTypeTable(type);
    Variant* reference = nullptr;
    {
        osCriticalSectionGuard guard(GetLock());
        if (tagMembers) return tagMembers;
        if (type == kReferenceType) {
            reference = GetReference();
        } else {
            InitNativeTypeMembers();
            if (!tagMembers) {
                Variant* table = NewVariant(nullptr);
                table->Retain();
                PublishLink(const_cast<Variant*>(this)->tagMembers, table);
            }
            return tagMembers;
        }
    }
    return reference ? reference->GetTagMembers() : nullptr;
}

Variant* Variant::GetTagMembers() {
    return static_cast<Variant const*>(this)->GetTagMembers();
}

Variant* Variant::GetDataMembers() const {
    Variant* reference = nullptr;
    {
        osCriticalSectionGuard guard(GetLock());
        if (dataMembers) return dataMembers;
        if (type != kReferenceType) {
            std::unique_ptr<CustomRecord> record(DetachCustomRecord(*this));
            Variant* table = NewVariant(nullptr);
            table->Retain();
            table->SetType(kMapType, nullptr);
            PublishLink(const_cast<Variant*>(this)->dataMembers, table);
            // A record's members are made now; a member that cannot be made is left out.
            if (record)
                if (var_hash_map_t_* members = table->GetMap())
                    record->MakeMembers(*members, GetInnermostExecState());
            return table;
        }
        reference = GetReference();
    }
    return reference ? reference->GetDataMembers() : nullptr;
}

Variant* Variant::GetDataMembers() {
    return static_cast<Variant const*>(this)->GetDataMembers();
}

Variant* Variant::FindTagMemberShallow(icu::UnicodeString const& name, bool useUnknownTag) {
    Variant const* table = GetTagMembers();
    Variant* member = FindIn(table, name);
    if (!member && useUnknownTag) member = FindIn(table, KeyUnknownTag);
    return member;
}

Variant* Variant::FindTagMemberDeep(icu::UnicodeString const& name, bool useUnknownTag) {
    Variant const* start = GetReferenceDeep();
    Variant* member = FindTagUp(start, name);
    if (!member && useUnknownTag) member = FindTagUp(start, KeyUnknownTag);
    return member;
}

namespace {

// Whether a look-up of the name among the value's data members may skip the value: its state is a
// record whose members would not hold the name, so they need not be made for it.
bool RecordLacks(Variant const& value, icu::UnicodeString const& name) {
    CustomRecord const* record = CustomRecordOf(value);
    return record && !record->Holds(name);
}

}  // namespace

Variant* Variant::FindDataMemberShallow(icu::UnicodeString const& name) {
    Variant const* target = GetReferenceDeep();
    if (RecordLacks(*target, name)) return nullptr;
    return FindIn(GetDataMembers(), name);
}

Variant* Variant::FindDataMemberDeep(icu::UnicodeString const& name) {
    for (Variant const* c = GetReferenceDeep(); c; c = c->GetParent())
        if (!RecordLacks(*c, name))
            if (Variant* member = FindIn(c->GetDataMembers(), name)) return member;
    return nullptr;
}

Variant* FindTagMember(Variant* value, icu::UnicodeString const& name) {
    return value ? FindIn(value->GetTagMembers(), name) : nullptr;
}

void Variant::AddTagMember(icu::UnicodeString const& name, Variant* member) {
    Variant* target = GetReferenceDeep();
    int const i = SlotIndex(target->type);
    if (i >= 0) {
        // A shared table is never changed in place: the addition goes into a copy that replaces it.
        std::lock_guard writer(gTablesWriter);
        NativeSlot& slot = *gSlots[i];
        if (!static_cast<Variant const*>(slot.table)->GetMap()) return;  // no map yet
        Variant* fresh = CopyTable(slot.table);
        (*fresh->GetMap())[name].Set(member, nullptr);
        Publish(slot, fresh);
        return;
    }
    Variant* table = target->GetTagMembers();
    if (table && table->type == kMapType && (table->flags.load(std::memory_order_acquire) & kVarFrozenType)) {
        // A frozen table is shared by every value of its type: this value gets a copy of its own.
        Variant* fresh = CopyTable(table);
        {
            osCriticalSectionGuard guard(target->GetLock());
            Variant* old = target->tagMembers;
            PublishLink(target->tagMembers, fresh);
            if (old) old->Release(nullptr);
        }
        table = fresh;
    }
    var_hash_map_t_* map = table ? table->GetMap() : nullptr;
    if (map) (*map)[name].Set(member, nullptr);
}

void Variant::AddDataMember(icu::UnicodeString const& name, Variant* member) {
    Variant* table = GetReferenceDeep()->GetDataMembers();
    var_hash_map_t_* map = table ? table->GetMap() : nullptr;
    if (map) (*map)[name].Set(member, nullptr);
}

bool Variant::RunTagMember(icu::UnicodeString const& name, OPExecState* state, Variant* result,
                           Variant* params, bool deep, bool useUnknownTag, bool reportMissing) {
    if (!state) state = GetInnermostExecState();
    InheritRequestContext(state);

    Variant const* own = GetTagMembers();
    if (!own || own->type != kMapType) return true;
    // Held: looking in the parents' tables may refresh this thread's shared tables.
    var_ref_t_ ownHeld(const_cast<Variant*>(own));

    auto find = [&](icu::UnicodeString const& wanted) -> Variant* {
        Variant* member = FindIn(own, wanted);
        if (member || !deep) return member;
        for (Variant const* c = GetParent(); c; c = c->GetParent())
            if ((member = FindIn(c->GetTagMembers(), wanted))) return member;
        return nullptr;
    };
    Variant* member = find(name);
    if (!member && useUnknownTag) member = find(KeyUnknownTag);

    if (!member) {
        if (reportMissing) {
            icu::UnicodeString message(u"No tag, type or constant was defined under the name ");
            message.append(GetTypeName()).append(u"->").append(name).append(u".");
            ReportStateError(state, kErrTagNotFound, message);
        }
        return false;
    }

    // The member stays alive for its run even if the table it came from is replaced meanwhile.
    var_ref_t_ held(member);
    icu::UnicodeString calledName(name);
    RunMemberCall(state, member, this, calledName.getTerminatedBuffer(), params, result);
    return true;
}

}  // namespace orvik

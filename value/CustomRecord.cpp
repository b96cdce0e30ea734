/*
 * Keeps a record in a value's payload, with the address of the destroy callback as the mark that
 * one is there. Copying goes through SetCustomRecord, which deletes an old record before storing
 * the new one. Detaching clears payload and callback together, and the caller then owns the
 * record.
 */
#include "value/CustomRecord.h"

#include "value/Variant.h"

namespace orvik {

void DestroyCustomRecord(Variant* value) {
    CustomRecord* record = static_cast<CustomRecord*>(value->value.payload);
    // Cleared before the delete, so the record's destructor cannot reach it through the value.
    value->value.payload = nullptr;
    value->customDestructor = nullptr;
    delete record;
}

CustomRecord* CustomRecordOf(Variant const& value) {
    if (value.type != kCustomType || value.customDestructor != &DestroyCustomRecord ||
        std::atomic_ref<Variant*>(const_cast<Variant*&>(value.dataMembers)).load(std::memory_order_acquire))
        return nullptr;
    return static_cast<CustomRecord*>(value.value.payload);
}

void SetCustomRecord(Variant& value, CustomRecord* record) {
    if (!record) return;
    if (value.customDestructor == &DestroyCustomRecord) {
        DestroyCustomRecord(&value);
    } else if (value.customDestructor) {
        delete record;  // the payload is someone else's
        return;
    }
    value.value.payload = record;
    value.customDestructor = &DestroyCustomRecord;
}

void CopyCustomRecord(Variant const& from, Variant& to) {
    CustomRecord const* record = CustomRecordOf(from);
    if (!record) return;
    // A null clone leaves `to` unchanged, with any record it already had.
    SetCustomRecord(to, record->Clone());
}

CustomRecord* DetachCustomRecord(Variant const& value) {
    // Unlike CustomRecordOf, this does not look at the member table.
    if (value.type != kCustomType || value.customDestructor != &DestroyCustomRecord) return nullptr;
    Variant& v = const_cast<Variant&>(value);
    CustomRecord* record = static_cast<CustomRecord*>(v.value.payload);
    v.value.payload = nullptr;
    v.customDestructor = nullptr;
    return record;
}

}  // namespace orvik

// A custom value may hold its state as a record of its own in its payload instead of data members,
// and make the members from the record only when something asks for them (a member read or written
// by name, a copy into storage, the XML form). A date made a million times by a page and only
// formatted then costs no member table. Until the members are made the record is the value's state;
// once they are, the members are, and the record is gone.
//
// A value holds a record while its destroy callback is DestroyCustomRecord; its payload is then the
// record, which the value owns. The record belongs to the value's thread, as the value does.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPExecState;
class Variant;
class var_hash_map_t_;

class CustomRecord {
public:
    virtual ~CustomRecord() = default;
    // A copy for a copy of the value; null when none can be made (the copy then has no state).
    virtual CustomRecord* Clone() const = 0;
    // Fills `members`, the value's new and empty data-member table, with the members that stand for
    // the record. `state` may be null (the thread has none).
    virtual void MakeMembers(var_hash_map_t_& members, OPExecState* state) const = 0;
    // Whether the table MakeMembers fills would hold a member of the name (keys compare case-folded).
    // A look-up of any other name finds nothing and leaves the record as it is.
    virtual bool Holds(icu::UnicodeString const& name) const = 0;
};

// The destroy callback of a value holding a record: deletes the record.
void DestroyCustomRecord(Variant* value);

// The record of `value` itself (not of a reference target or parent) while it holds one and has no
// data-member table; null otherwise.
CustomRecord* CustomRecordOf(Variant const& value);

// Gives `value`, a custom value without data members or payload of its own, the record (owned from
// now on; a null record does nothing).
void SetCustomRecord(Variant& value, CustomRecord* record);

// Gives `to` a copy of the record `from` holds (when it holds one), in place of any record of its own.
void CopyCustomRecord(Variant const& from, Variant& to);

// Takes the record out of `value` (which then holds none) for Variant::GetDataMembers, which turns
// it into the value's members; null when it holds none.
CustomRecord* DetachCustomRecord(Variant const& value);

}  // namespace orvik

// Facts about the current action: found_count, shown_count, total_records, the range shown
// (shown_first, shown_last), the limits asked for (maxrecords_value, skiprecords_value), the current
// record's id (recordid_value, recid_value) and the action's key field (keyfield_name and
// keyfield_value, also keycolumn_name and keycolumn_value). The action keywords -keyfield (also
// -keycolumn) and -keyvalue name the key field and its value; a key value that begins with a digit
// is also the action's record id.
//
// The tags never fail and never change the result code: outside every action they read the
// context's empty sets. One object per registered name is shared by every request thread; none keeps
// anything.
#pragma once

#include <unicode/unistr.h>

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class RecordInfoTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewRecordInfoTag();
    static void Register(TagRegistry* registry);
};

class KeyFieldTag : public CommandTag {
public:
    char const* GetCommandModuleName(CharBuffer* buffer) override;
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewKeyFieldTag();
};

}  // namespace orvik

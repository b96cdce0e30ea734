// Member dispatch.
#include "foundation/osError.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

// Member tags cannot run yet: dispatch finds no member, so every hook leaves its caller to its own
// rules. A missing member is reported when asked.
bool Variant::RunTagMember(icu::UnicodeString const& name, OPExecState* state, Variant*, Variant*, bool, bool,
                           bool reportMissing) {
    if (reportMissing) {
        icu::UnicodeString message(u"No tag, type or constant was defined under the name ");
        message.append(GetTypeName(), -1).append(u"->").append(name).append(u'.');
        ReportStateError(state, kErrTagNotFound, message);
    }
    return false;
}

}  // namespace orvik

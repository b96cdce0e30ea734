/*
 * Gives a page the rows of the current result set, either one at a time or all at once. Format
 * drives the loop: it swaps in the named inline, counts its rows, pushes two counters and sets
 * both before each run of the body, so that tags inside find their row through the stacks.
 * RowsArray builds nested arrays straight from the result and touches no counter. Both reach the
 * result through OutputOf, so in Format the swap has to come before that call.
 */
#include "tags/database/RecordTag.h"

#include <algorithm>
#include <cstdint>

#include "data/TagRegistry.h"
#include "records/WebOutputParams.h"
#include "runtime/LoopCounters.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/TagCall.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kRowsDescription[] = "Returns the database results as an array or arrays.";

// records_array, rows_array.
int RowsArray(void* token, int) {
    TagCall call(token);
    OPExecState* state = call.State();
    Variant* result = call.Result();
    SessionInfo* session = call.Session();
    if (!result || !session) return 0;
    // The result may itself be a reference, so the array is built in the variant it finally leads
    // to. The type is set before the result set is tested, so that an action without one still
    // answers an array.
    result = result->GetReferenceDeep();
    result->SetType(kArrayType, state);
    var_list_t_* rows = result->GetArray();
    WebOutputParams* output = dbtags::OutputOf(session);
    if (!rows || !output) return 0;
    long const rowCount = output->GetNumRows();
    long const columnCount = output->GetNumFields();
    UChar const separator = dbtags::JoinSeparator(session);
    rows->reserve(state, static_cast<unsigned int>(rowCount));
    for (long r = 0; r < rowCount; ++r) {
        var_ref_t_ row(NewVariant(state));
        row->SetType(kArrayType, state);
        var_list_t_* fields = row->GetArray();
        fields->reserve(state, static_cast<unsigned int>(columnCount));
        for (long c = 0; c < columnCount; ++c) {
            // The short way for a column that neither repeats nor has a repeat size above 1: its
            // plain value is shared without building a value list. When there is no plain value
            // the general way below decides.
            if (!output->GetRepeats(c) && output->GetRepeatSize(c) <= 1) {
                if (Variant* plain = output->GetPlainValue(r, c)) {
                    fields->push_back(state, var_ref_t_(plain));
                    continue;
                }
            }
            var_list_t_* values = dbtags::FieldValues(output, r, 0, c, 0);
            if (values && values->size() == 1 && values->front().Get()) {
                fields->push_back(state, values->front());
                continue;
            }
            // Reached with no value, several values or a single null one. The new variant is
            // pushed even when nothing is put in it, so that the field at index c belongs to
            // column c in each row.
            var_ref_t_ field(NewVariant(state));
            if (values && values->size() > 1)
                dbtags::SetText(field.Get(), dbtags::JoinedText(*values, separator, state));
            fields->push_back(state, field);
        }
        rows->push_back(state, row);
    }
    return 0;
}

// After the first row the output gets room for the other rows at that row's length (up to a bound), so
// that it is not copied into a larger buffer again and again as the rows come.
void ReserveRows(Variant* output, long rows) {
    // The bound is 524288 UTF-16 units, or 1 MiB. A first row of 300 units and 1000 rows reserve
    // 300000 units; 2000 rows would need 600000 and get the bound. The product is taken in 64
    // bits, and the bound makes the later cast to 32 bits fit.
    constexpr std::int64_t kMostReserved = std::int64_t{1} << 19;  // units
    if (output->type != kStringType || !output->text || (output->flags.load() & kVarFrozenValue)) return;
    icu::UnicodeString& text = *output->text;
    std::int64_t const length = text.length();
    std::int64_t const wanted = std::min(length * rows, kMostReserved);
    if (length == 0 || wanted <= text.getCapacity() || text.isBogus()) return;
    // getBuffer keeps the text but leaves the string open, with its length unknown, until
    // releaseBuffer restores the old length. If it returns null nothing was opened, so there is
    // nothing to release.
    if (text.getBuffer(static_cast<std::int32_t>(wanted)))
        text.releaseBuffer(static_cast<std::int32_t>(length));
}

}  // namespace

char const* RecordTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void RecordTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    Variant const* named = params.Find("-inlinename");
    // Must live until Format returns, since the body's tags look up the current action while it is
    // in force.
    StSwapParams swap(session, named ? dbtags::TextOf(named, params.state) : icu::UnicodeString());
    WebOutputParams* result = dbtags::OutputOf(session);
    long const rows = result ? result->GetNumRows() : 0;
    StLoopCounter loop(session, dbtags::kLoopCount, params.state);
    StLoopCounter record(session, dbtags::kRecordCount, params.state);
    ChildPasses body(params.state);
    for (long pass = 1; pass <= rows; ++pass) {
        // The two numbers are equal here but sit on separate stacks: a sort_args loop in the body
        // pushes a new loop count, and the record number below it stays readable.
        loop.Set(pass);
        record.Set(pass);
        // A nonzero answer from the body ends the loop; what earlier passes wrote stays in the
        // output.
        if (body.Format(output, session) != 0) break;
        if (pass == 1 && rows > 1) ReserveRows(output, rows);
    }
}

SubstitutionTag* RecordTag::NewRecordTag() {
    return new RecordTag;
}

void RecordTag::Register(TagRegistry* registry) {
    registry->RegTag("records", &NewRecordTag, "", kTagRegLooping);
    registry->RegTag("rows", &NewRecordTag, "", kTagRegLooping);
    registry->RegTag("DBI", "records_array", &RowsArray, kTagRegPassed2, kRowsDescription);
    registry->RegTag("DBI", "rows_array", &RowsArray, kTagRegPassed2, kRowsDescription);
}

}  // namespace orvik

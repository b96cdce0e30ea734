// The master list of built-in tags: every built-in command and substitution tag is installed from
// here, once per process, during the start-up of site 1. Within the list a later registration of a
// name replaces an earlier one, and modules loaded afterwards may replace any of them.
//
// One row per entry, in their fixed order; a row whose library is not built yet has no function and
// registers nothing.
#include "data/TagRegistry.h"
#include "tags/admin/Auth.h"
#include "tags/database/ActionParamsTag.h"
#include "tags/database/DBInfoLoopTag.h"
#include "tags/database/DBInfoTag.h"
#include "tags/database/FieldNameTag.h"
#include "tags/database/FieldTag.h"
#include "tags/database/ImageTag.h"
#include "tags/database/InlineTag.h"
#include "tags/database/ListValueTag.h"
#include "tags/database/LogicalOpValueTag.h"
#include "tags/database/OptionTag.h"
#include "tags/database/OrvikActionTag.h"
#include "tags/database/PortalTag.h"
#include "tags/database/RecordCountTag.h"
#include "tags/database/RecordInfoTag.h"
#include "tags/database/RecordTag.h"
#include "tags/database/RequiredFieldsTag.h"
#include "tags/database/SearchArgsTag.h"
#include "tags/database/SearchValueTag.h"
#include "tags/database/SortArgsTag.h"
#include "tags/database/SortItemTag.h"
#include "tags/database/TokenValueTag.h"
#include "tags/database/ValueListTag.h"
#include "tags/date/DateTags.h"
#include "tags/date/ServerChronosTag.h"
#include "tags/io/CurlTags.h"
#include "tags/io/EmailSendTag.h"
#include "tags/io/FileTags.h"
#include "tags/io/IOModule.h"
#include "tags/io/OLEventScheduleTag.h"
#include "tags/io/TCPTags.h"
#include "tags/io/ThreadTags.h"
#include "tags/language/ActionCommandTags.h"
#include "tags/language/DataTypeTags.h"
#include "tags/language/ErrorTags.h"
#include "tags/language/FileUploadCommandTag.h"
#include "tags/language/FunctionTags.h"
#include "tags/language/IncludeTags.h"
#include "tags/language/RepeatingTags.h"
#include "tags/language/ResponseTag.h"
#include "tags/language/TypeTags.h"
#include "tags/language/VariableTags.h"
#include "tags/log/LogTags.h"
#include "tags/math/MathFuncs.h"
#include "tags/math/MathTag.h"
#include "tags/math/MiscTags.h"
#include "tags/oaf/OAFTags.h"
#include "tags/request/ClientInfoTags.h"
#include "tags/request/ModuleNameTag.h"
#include "tags/request/RequestParamsTag.h"
#include "tags/request/ResponseHeaderTags.h"
#include "tags/request/VersionTags.h"
#include "tags/session/SessionTracker.h"
#include "tags/string/EncodingTag.h"
#include "tags/string/EncryptTags.h"
#include "tags/string/RegExpTags.h"
#include "tags/string/StringTag.h"
#include "tags/string/ValidationTags.h"
#include "tags/xml/XMLStream.h"
#include "tags/xml/XMLType.h"

namespace orvik {

namespace {

using RegisterFunction = void (*)(TagRegistry*);

// One row is a plain aggregate of a number and two pointers, so the whole table can be a
// compile-time constant: it needs no construction at start-up and the order check can read it
// while the code is being built.
struct MasterEntry {
    // Counts from 1. The order check reads it and the registration loop does not: rows run by
    // their place in the array, so the number guards the order without causing it.
    int number;
    // A label for the reader. Neither the order check nor the registration loop looks at it, so
    // changing its text has no effect at run time.
    char const* entry;  // the class or function that registers the row's tags
    // May be null, which the loop tests before it calls. The function returns nothing, so a row
    // cannot hand a failure code back to the loop.
    RegisterFunction reg;
};

// The order is behaviour: where two rows register the same name, the lower one wins, so moving a
// row can change which implementation pages get. A new row goes at the end as number 87, and the
// end value in RowsInOrder then becomes 88. Row 50 has no function but keeps its place, so that
// the rows after it keep their numbers. Rows 63, 84, 85 and 86 call functions that take no
// argument; a lambda without captures converts to the pointer type and drops the registry.
constexpr MasterEntry kMasterList[] = {
    {1, "DatabaseTag", &DatabaseTag::Register},
    {2, "XRecordsTag", &XRecordsTag::Register},
    {3, "ActionTag", &ActionTag::Register},
    {4, "ResponseTag", &ResponseTag::Register},
    {5, "LogicalOpTag", &LogicalOpTag::Register},
    {6, "TokenTag", &TokenTag::Register},
    {7, "ReturnFieldTag", &ReturnFieldTag::Register},
    {8, "ReuseFormParamsTag", &ReuseFormParamsTag::Register},
    {9, "SortTag", &SortTag::Register},
    {10, "UsernamePasswordTag", &UsernamePasswordTag::Register},
    {11, "DoScriptTag", &DoScriptTag::Register},
    {12, "OrvikActionTag", &OrvikActionTag::Register},
    {13, "FieldTag", &FieldTag::Register},
    {14, "RecordTag", &RecordTag::Register},
    {15, "RecordCountTag", &RecordCountTag::Register},
    {16, "ClientInfoTag", &ClientInfoTag::Register},
    {17, "VariableTag", &VariableTag::Register},
    {18, "TokenValueTag", &TokenValueTag::Register},
    {19, "InlineTag", &InlineTag::Register},
    {20, "FormParamTag", &FormParamTag::Register},
    {21, "ServerChronosTag", &ServerChronosTag::Register},
    {22, "IncludeTag", &IncludeTag::Register},
    {23, "RecordInfoTag", &RecordInfoTag::Register},
    {24, "SearchArgsTag", &SearchArgsTag::Register},
    {25, "SearchValueTag", &SearchValueTag::Register},
    {26, "LogicalOpValueTag", &LogicalOpValueTag::Register},
    {27, "FieldNameTag", &FieldNameTag::Register},
    {28, "ResponseFileNameTag", &ResponseFileNameTag::Register},
    {29, "RefererTag", &RefererTag::Register},
    {30, "OrvikProcessTag", &OrvikProcessTag::Register},
    {31, "ServerInfoTag", &ServerInfoTag::Register},
    {32, "TagExistsTag", &TagExistsTag::Register},
    {33, "ErrorTag", &ErrorTag::Register},
    {34, "OrvikVersionTag", &OrvikVersionTag::Register},
    {35, "ModuleNameTag", &ModuleNameTag::Register},
    {36, "RequiredFieldsTag", &RequiredFieldsTag::Register},
    {37, "MathTag", &MathTag::Register},
    {38, "ActionParamsTag", &ActionParamsTag::Register},
    {39, "EmailSendTag", &EmailSendTag::Register},
    {40, "OLEventScheduleTag", &OLEventScheduleTag::Register},
    {41, "SessionIDTag", &SessionIDTag::Register},
    {42, "CookieMonsterTag", &CookieMonsterTag::Register},
    {43, "SetErrorTag", &SetErrorTag::Register},
    {44, "ContentTypeTag", &ContentTypeTag::Register},
    {45, "HeaderTag", &HeaderTag::Register},
    {46, "SortArgsTag", &SortArgsTag::Register},
    {47, "SortItemTag", &SortItemTag::Register},
    {48, "HTMLCommentTag", &HTMLCommentTag::Register},
    {49, "ServerPushTag", &ServerPushTag::Register},
    {50, "DateTimeTag", nullptr},
    {51, "OrvikDataType", &OrvikDataType::Register},
    {52, "ValidEmailTag", &ValidEmailTag::Register},
    {53, "ValidUrlTag", &ValidUrlTag::Register},
    {54, "FunctionTag", &FunctionTag::Register},
    {55, "SessionTracker", &SessionTracker::Register},
    {56, "MathFuncs_Register", &MathFuncs_Register},
    {57, "MiscCAPI_Register", &MiscCAPI_Register},
    {58, "RegExpTagCAPI_Register", &RegExpTagCAPI_Register},
    {59, "RequestParamsTagCAPI_Register", &RequestParamsTagCAPI_Register},
    {60, "OAFTags", &OAFTags::Register},
    {61, "TypeTag", &TypeTag::Register},
    {62, "TCPTagsCAPI_Register", &TCPTagsCAPI_Register},
    {63, "Encrypt_Register", [](TagRegistry*) { Encrypt_Register(); }},
    {64, "CURL_Register", &CURL_Register},
    {65, "DateTags_Register", &DateTags_Register},
    {66, "RecidTag", &RecidTag::Register},
    {67, "ImageTag", &image_links::ImageTag::Register},
    {68, "ListValueTag", &ListValueTag::Register},
    {69, "OptionTag", &OptionTag::Register},
    {70, "PortalTag", &PortalTag::Register},
    {71, "RepeatingTag", &RepeatingTag::Register},
    {72, "RepeatValueTag", &RepeatValueTag::Register},
    {73, "ValueListTag", &ValueListTag::Register},
    {74, "DBInfoLoopTag", &DBInfoLoopTag::Register},
    {75, "DBInfoTag", &DBInfoTag::Register},
    {76, "DBInfoCommandTag", &DBInfoCommandTag::Register},
    {77, "EncodingTag", &EncodingTag::Register},
    {78, "FileTags", &FileTags::Register},
    {79, "LogTag", &LogTag::Register},
    {80, "StringTag", &StringTag::Register},
    {81, "FileUploadCommandTag", &FileUploadCommandTag::Register},
    {82, "Auth", &Auth::Register},
    {83, "ThreadTags", &ThreadTags::Register},
    {84, "io_registerOrvikModule", [](TagRegistry*) { io_registerOrvikModule(); }},
    {85, "XMLType_register", [](TagRegistry*) { XMLType_register(); }},
    {86, "XMLStream_register", [](TagRegistry*) { XMLStream_register(); }},
};

// Runs in the compiler and proves that the numbers go up by one from 1 without a gap, a duplicate
// or a swap. If rows 4 and 5 changed places, the fourth row would carry 5 while 4 is expected, and
// the result would be false.
constexpr bool RowsInOrder() {
    // Holds the number that the next row must carry.
    int expected = 1;
    // The comparison uses the value before the increment, so a matching row moves the expectation
    // on by one: after row 86 has matched, it stands at 87.
    for (MasterEntry const& row : kMasterList)
        if (row.number != expected++) return false;
    // Catches a row missing from the end or one added there, which the loop alone would accept: 85
    // rows end with 86 here, and 87 rows end with 88.
    return expected == 87;
}
// A misplaced, lost or extra row stops the build instead of changing tags at run time. Only the
// numbers are checked: a row whose function is null passes, as row 50 does.
static_assert(RowsInOrder(), "the master list holds rows 1 to 86, in order");

}  // namespace

}  // namespace orvik

// C linkage keeps the name unmangled. The rows run one after another on the calling thread, and an
// exception thrown by one would leave the rows below it unregistered.
extern "C" int RegisterOrvikTags(orvik::TagRegistry* registry) {
    // Without a registry no row runs at all, including the four whose lambdas ignore the pointer.
    // The result is 1 here as well, so it does not tell the caller whether anything was
    // registered.
    if (!registry) return 1;
    // Goes through the array from top to bottom, which is what makes a later row win. The test is
    // needed because calling through the null pointer of row 50 would be undefined.
    for (orvik::MasterEntry const& row : orvik::kMasterList)
        if (row.reg) row.reg(registry);
    return 1;
}

/*
 * Turns script calls into server log entries and log settings. The three level tags share one
 * helper that passes a parameter's text to orvik_log, while the container tag first renders its
 * body and then sends it to the log or to the end of a file. The destination tag checks for an
 * administrator before it reads its parameters. Registration adds the tags and then the constants
 * scripts use as level and destination arguments.
 */
#include "tags/log/LogTags.h"

#include <deque>
#include <string>

#include "capi/orvik.h"
#include "capi/orvik_files.h"
#include "data/FilePolicy.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "foundation/osFile.h"
#include "runtime/Tag.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using tag_text::Utf8;

constexpr char kModuleName[] = "Log";
// The lower the number, the more severe the level. These values must agree with the LOG_LEVEL rows
// of kConstants.
constexpr int kLevelCritical = 0;
constexpr int kLevelWarning = 1;
constexpr int kLevelDetail = 2;

struct LogConstant {
    char const* name;
    long long value;
};

// Destinations are separate bits, so they can be combined: console 1 and file 2 together make 3.
constexpr LogConstant kConstants[] = {
    {"LOG_LEVEL_DETAIL", 2},        {"LOG_LEVEL_WARNING", 1},    {"LOG_LEVEL_CRITICAL", 0},
    {"LOG_DESTINATION_CONSOLE", 1}, {"LOG_DESTINATION_FILE", 2}, {"LOG_DESTINATION_DATABASE", 4},
};

// The first parameter's text at `level`; "%s" keeps the text's own "%" signs.
int LogAt(void* token, int level) {
    // A missing or unreadable parameter ends the call with 0 and no log entry, so the page carries
    // on.
    int count = 0;
    if (orvik_getTagParamCount(token, &count) != 0 || count < 1) return 0;
    orvik_value_t text{};
    if (orvik_getTagParam(token, 0, &text) != 0 || !text.name) return 0;
    // The copy is cut to nameSize and gets the terminating zero that "%s" needs.
    orvik_log(level, "%s", std::string(text.name, text.nameSize).c_str());
    return 0;
}

int LogDetail(void* token, int) {
    return LogAt(token, kLevelDetail);
}

int LogWarning(void* token, int) {
    return LogAt(token, kLevelWarning);
}

int LogCritical(void* token, int) {
    return LogAt(token, kLevelCritical);
}

int LogSetDestination(void* token, int) {
    // A nonzero answer means the caller is not an administrator.
    if (orvik_isAdministrator(token) != 0) {
        orvik_setResultMessage(token, "log_setdestination can only be run by an administrator.");
        return kErrNoPermission;
    }
    TagCall call(token);
    if (call.Count() == 0) return 0;
    // The first parameter is the level and the rest are merged into one bit set: (1, 1, 2) sets
    // level 1 to destinations 3. A null parameter counts as 0.
    auto const level = static_cast<int>(call.Param(0) ? call.Param(0)->GetInt64() : 0);
    int bits = 0;
    for (int i = 1; i < call.Count(); ++i)
        bits |= static_cast<int>(call.Param(i) ? call.Param(i)->GetInt64() : 0);
    orvik_logSetDestination(level, bits);
    return 0;
}

// Appends the bytes to the file the page names (its rights and extension rules apply); 0, or the
// code of the failure (0 also when only opening or writing failed).
bool AppendToFile(SessionInfo* session, std::string const& name, std::string const& bytes, int* code) {
    osFile file;
    *code = FindFile(name.c_str(), file, kOpenOrCreate, session);
    if (*code != 0) return false;
    if (!file.Open(kReadWrite)) return false;
    unsigned long written = 0;
    // Moving to the end comes first, so existing content is kept. An empty body skips the write
    // and still succeeds.
    bool const ok = file.GotoEnd() && (bytes.empty() || file.WriteTo(bytes.data(), bytes.size(), &written));
    file.Close();
    return ok;
}

}  // namespace

char const* LogTag::GetModuleName() const {
    return kModuleName;
}

// Nothing is written to output, so the tag leaves no text of its own in the page.
void LogTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    var_ref_t_ body(NewVariant(state));
    body->SetType(kStringType, state);
    FormatChildren(state, body.Get(), session, false);
    // The text is copied out before the temporary body value is released.
    std::string const text = Utf8(TextOf(body.Get(), state));
    body.Remove(state);

    // With -window present, a file name given beside it is ignored.
    if (params.empty() || tag->ParamIsDefined("-window", &params)) {
        orvik_log(kLevelDetail, "%s", text.c_str());
        return;
    }
    std::string const name = Utf8(TextOf(request_tags::ParamAt(params, 0), state));
    int code = 0;
    // A failed append is reported as a warning with the code and the name; the body itself is not
    // logged.
    if (!AppendToFile(session, name, text, &code)) {
        std::string const line = "Trouble finding log file: " + name;
        orvik_log(kLevelWarning, "%d %s", code, line.c_str());
    }
}

SubstitutionTag* LogTag::NewLogTag() {
    return new LogTag;
}

void LogTag::Register(TagRegistry* registry) {
    registry->RegTag("log", &NewLogTag, "", kTagRegContainer);
    registry->RegTag("", "log_detail", &LogDetail, 0x2, "");
    registry->RegTag("", "log_warning", &LogWarning, 0x2, "");
    registry->RegTag("", "log_critical", &LogCritical, 0x2, "");
    registry->RegTag("", "log_setdestination", &LogSetDestination, 0x2, "");
    for (LogConstant const& constant : kConstants) {
        Variant value(constant.value);
        orvik_registerConstant(constant.name, &value);
    }
}

}  // namespace orvik

/*
 * Answers which module stands behind a tag or a database, and whether a database's data source is
 * of one given kind. Format strips the first parameter's text to a bare name and branches on the
 * name it was called under: a tag name goes to the session's tag search, any other to
 * DataSourceOf. The kind tests end there with a boolean decided by kKinds, while the two name
 * queries share the last steps, which encode the module name and append it. A name query that
 * finds nothing returns early and leaves the null set at the start.
 */
#include "tags/request/ModuleNameTag.h"

#include <strings.h>

#include <deque>
#include <string>

#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/TagRegistry.h"
#include "records/DataSourceRec.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

using request_tags::CalledName;
using tag_text::Is;
using tag_text::Utf8;

constexpr char kModuleName[] = "OrvikTags";

// The data-source kinds the tests ask about: the module name that answers true (none: never).
struct DataSourceKind {
    char const* tag;
    char const* module;
};

// A called name listed here gives a boolean; one that is not listed falls through to the module
// name answer. A new test therefore needs an entry here as well as its name in Register.
constexpr DataSourceKind kKinds[] = {
    {"orvik_datasourceisfilemaker", "FMRemoteDataSource"},
    {"orvik_datasourceis4d", nullptr},
    {"orvik_datasourceisodbc", nullptr},
    {"orvik_datasourceisorvikmysql", "InternalMySQLDS"},
    {"orvik_datasourceismysql", "MySQLDS"},
};

// The text of a name parameter with one leading "-", or the brackets of "[name]", taken off.
std::string BareName(std::string text) {
    // Only one layer comes off: "--x" gives "-x", and "-[x]" gives "[x]" because the bracket case
    // is tried only when there is no dash. The size test also keeps front() and back() off an
    // empty string.
    if (!text.empty() && text[0] == '-')
        text.erase(0, 1);
    else if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    return text;
}

// The data source that serves the database, looked up in a context of its own below the caller; the
// request's result is left as it was (an unknown database is no failure here).
DataSource* DataSourceOf(SessionInfo* session, std::string const& database) {
    DataSourceRegistry* registry = GetDataSourceRegistry();
    if (!registry || !session) return nullptr;
    // Saved before the look-up and put back once the child context is gone, so a code or message
    // set on the session while the child lived does not stay.
    int const code = session->GetResultCode();
    icu::UnicodeString const message(session->GetResultMessage());
    DataSource* found = nullptr;
    {
        StSessionInfo child(session);
        if (WebInputParams* params = request_tags::InputOf(child.Get())) {
            // The parameter set holds both names as raw pointers that must be deleted before they
            // are replaced. The table name is cleared so that the question is about the database
            // alone.
            delete params->fDBName;
            params->fDBName = new CharBuffer(database.data(), static_cast<int>(database.size()));
            delete params->fTableName;
            params->fTableName = nullptr;
            DataSourceRec source;
            DatabaseRec db;
            TableRec table;
            HostRec host;
            registry->GetDatabaseInfo(child.Get(), &source, &db, &table, &host);
            // Taken out of the record before the record and the child context end; the caller gets
            // a plain pointer that it does not free.
            found = source.fModule;
        }
    }
    session->SetResultCode(code);
    // A second copy is needed because getTerminatedBuffer() may write to its string and the saved
    // message is const.
    icu::UnicodeString kept(message);
    session->SetResultMessage(kept.getTerminatedBuffer());
    return found;
}

}  // namespace

char const* ModuleNameTag::GetModuleName() const {
    return kModuleName;
}

void ModuleNameTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    output->SetType(kNullType, state);
    Variant* first = request_tags::ParamAt(params, 0);
    if (!first) return;
    std::string const name = BareName(Utf8(TextOf(first, state)));
    icu::UnicodeString const called = CalledName(tag);

    char const* module = nullptr;
    var_ref_t_ found;  // holds the tag whose module name is read
    if (Is(called, "orvik_tagmodulename")) {
        if (session) found = session->FindSubstitutionTagDeep(icu::UnicodeString::fromUTF8(name));
        var_code_t_ const* code = found.Get() ? static_cast<Variant const*>(found.Get())->GetCode() : nullptr;
        if (!code) return;
        module = code->GetModuleName();
    } else {
        DataSource* source = DataSourceOf(session, name);
        for (DataSourceKind const& kind : kKinds) {
            if (!Is(called, kind.tag)) continue;
            // A missing data source, an entry without a module or a source without a module name
            // each give false. Letter case does not count, so "mysqlds" would match "MySQLDS".
            bool const is = source && kind.module && source->GetModuleName() &&
                            strcasecmp(source->GetModuleName(), kind.module) == 0;
            output->SetBool(is);
            return;
        }
        if (!source) return;
        module = source->GetModuleName();
    }
    std::string const text = module ? module : "";
    CharBuffer encoded(text.data(), static_cast<int>(text.size()));
    HandleEncoding(static_cast<opEncodingType>(tag->encoding), encoded);
    request_tags::AppendUtf8(output, state,
                             std::string_view(encoded.Data() ? encoded.Data() : "", encoded.Length()));
}

SubstitutionTag* ModuleNameTag::NewModuleNameTag() {
    return new ModuleNameTag;
}

void ModuleNameTag::Register(TagRegistry* registry) {
    for (char const* name : {"orvik_datasourcemodulename", "orvik_tagmodulename",
                             "orvik_datasourceisfilemaker", "orvik_datasourceis4d", "orvik_datasourceisodbc",
                             "orvik_datasourceisorvikmysql", "orvik_datasourceismysql"})
        registry->RegTag(name, &NewModuleNameTag, "", 0);
}

}  // namespace orvik

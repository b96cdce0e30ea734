/*
 * Both listing tags resolve their first parameter to a path, check the right to inspect it and
 * read all entry names at once into fresh text values. The array tag pushes those values into its
 * output; the lister runs its body once per value. Lister and item tag meet only in the calling
 * context's variable map: the lister points one variable at the current entry and the item tag
 * answers a reference to that variable. Path and permission failures go to the session's file
 * error, while a missing parameter of the array tag throws.
 */
#include "tags/io/DirectoryTags.h"

#include <deque>
#include <string>
#include <vector>

#include "data/FilePolicy.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/LoopCounters.h"
#include "runtime/OPExecState.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/FilePaths.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "tags/io/FileControlTag.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kNeedsFolder[] = "Directory listing requires one non-blank parameter: the directory to list.";
constexpr char16_t kLoopCount[] = u"__loop_count__";
constexpr char16_t kFileName[] = u"__file_name__";

// The calling context's own variables (an inline's context shares its caller's through a reference).
var_hash_map_t_* ContextVariables(SessionInfo* session) {
    Variant* variables = session ? session->GetVariables() : nullptr;
    variables = variables ? variables->GetReferenceDeep() : nullptr;
    return variables ? variables->GetMap() : nullptr;
}

// The entries of the folder at the resolved path, each a new text value.
std::vector<var_ref_t_> Entries(std::string const& path, OPExecState* state) {
    // WithoutFinalSlash is applied because resolved folder paths may end in a slash. An empty name
    // list simply gives no entries.
    std::vector<CharBuffer> names;
    ListDir(file_paths::WithoutFinalSlash(path).c_str(), &names);
    std::vector<var_ref_t_> entries;
    entries.reserve(names.size());
    for (CharBuffer const& name : names) {
        // The length is passed along with the bytes, so the text does not depend on a terminating
        // zero, and a null buffer is replaced by an empty string.
        icu::UnicodeString const text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(name.Data() ? name.Data() : "", name.Length()));
        var_ref_t_ value(NewVariant(state));
        value->SetString(text.getBuffer(), text.length());
        entries.push_back(value);
    }
    return entries;
}

// "__file_name__" for the life of a lister: taken out of the way at entry and put back at exit, so
// a lister inside another one leaves the outer one's name as it found it.
class FileNameSlot {
public:
    // Take moves the outer value out of the map before the entry is erased, so the value survives
    // the erase. With no such variable fOuter stays empty, and the destructor then only removes
    // the inner name.
    FileNameSlot(var_hash_map_t_& variables, OPExecState* state) : fVariables(variables), fState(state) {
        auto found = fVariables.find(icu::UnicodeString(kFileName));
        if (found == fVariables.end()) return;
        fOuter.Adopt(found->second.Take());
        fVariables.erase(found, fState);
    }
    // Runs on every way out of the lister, exceptions from the body included. The inner entry goes
    // first, so the outer value is adopted into a new entry and not into the reference left by the
    // last pass.
    ~FileNameSlot() {
        icu::UnicodeString const key(kFileName);
        fVariables.erase(key, fState);
        if (!fOuter.IsEmpty()) fVariables[key].Adopt(fOuter.Take());
    }
    FileNameSlot(FileNameSlot const&) = delete;
    FileNameSlot& operator=(FileNameSlot const&) = delete;

    // Looked up at every pass: the body may have removed or replaced the variable.
    void Point(Variant* entry) {
        fVariables[icu::UnicodeString(kFileName)].AssureVar(fState)->SetReference(entry);
    }

private:
    var_hash_map_t_& fVariables;
    OPExecState* fState;
    var_ref_t_ fOuter;
};

}  // namespace

void DirectoryList::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    Variant* first = request_tags::ParamAt(params, 0);
    std::string const given = first ? tag_text::Utf8(TextOf(first, state)) : std::string();
    if (given.empty()) throw OPWhatShouldReallyBeAnOCAPIReturnCode(kNeedsFolder, kErrInvalidParam);
    // The output becomes an array before the path is looked at, so a failed resolve or a refusal
    // still answers an empty array, with the reason in the file error.
    output->SetType(kArrayType, state);
    std::string path;
    int rc = file_paths::Resolve(session, given, path);
    if (rc == 0) rc = file_paths::Allowed(session, kSecureInspect, path);
    if (rc != 0) {
        file_paths::SetFileError(session, rc);
        return;
    }
    var_list_t_* list = output->GetArray();
    if (!list) return;
    for (var_ref_t_ const& entry : Entries(path, state)) list->push_back(state, entry);
}

SubstitutionTag* DirectoryList::NewDirectoryList() {
    return new DirectoryList;
}

void DirectoryLister::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    Variant* first = request_tags::ParamAt(params, 0);
    if (!first) return;
    std::string const given = tag_text::Utf8(TextOf(first, state));
    std::string path;
    if (int rc = file_paths::Resolve(session, given, path)) {
        file_paths::SetFileError(session, rc);
        return;
    }
    // The tag name passed here selects the inspect class in FileControlTag's table; a name that is
    // not listed there would be refused to everyone but administrators.
    if (!FileControlTag::AllowFileOperation(session, path.c_str(), "directory_lister")) {
        file_paths::SetFileError(session, kErrNoPermission);
        return;
    }
    var_hash_map_t_* variables = ContextVariables(session);
    if (!variables) return;
    // The whole folder is read before the first pass, so files the body creates or deletes do not
    // change the number of passes. The vector also holds the values for as long as the name
    // variable refers to them.
    std::vector<var_ref_t_> entries = Entries(path, state);
    StLoopCounter loop(*variables, kLoopCount, state);
    FileNameSlot name(*variables, state);
    ChildPasses body(state);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        name.Point(entries[i].Get());
        // Passes count from 1: with three entries the body sees 1, 2 and 3.
        loop.Set(static_cast<long long>(i + 1));
        // A non-zero result from the body ends the listing early; the loop counter and the name
        // slot are still cleaned up by their destructors.
        if (body.Format(output, session) != 0) break;
    }
}

SubstitutionTag* DirectoryLister::NewDirectoryLister() {
    return new DirectoryLister;
}

void DirectoryListItem::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    var_hash_map_t_* variables = ContextVariables(session);
    if (!variables) return;
    output->SetReference((*variables)[icu::UnicodeString(kFileName)].AssureVar(request_tags::StateOf(tag)));
}

SubstitutionTag* DirectoryListItem::NewDirectoryListItem() {
    return new DirectoryListItem;
}

}  // namespace orvik

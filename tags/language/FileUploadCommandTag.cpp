/*
 * Gathers the upload items of a request into one map per file, kept in an array on the root
 * session. Each item arrives in a call of its own, so the order matters: upload.realname appends a
 * new map, and the items after it fill the last map in the array. Nothing is remembered between
 * calls except that array.
 */
#include "tags/language/FileUploadCommandTag.h"

#include <string>

#include "data/FilePolicy.h"
#include "data/TagRegistry.h"
#include "foundation/osPath.h"
#include "runtime/SessionInfo.h"
#include "tags/common/TagText.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

using tag_text::Is;
using tag_text::Utf8;

constexpr char16_t kUploadsName[] = u"_uploads_";
constexpr char16_t kRealName[] = u"upload.realname";
constexpr char16_t kFileName[] = u"upload.name";
// These values are stored as they arrive, unlike upload.name, which has to pass the path check.
constexpr char16_t const* kPlainKeys[] = {u"upload.size", u"upload.type", u"upload.fieldname"};

// The request's "_uploads_" array, made when missing.
Variant* Uploads(SessionInfo* session) {
    SessionInfo* root = SessionInfo::GetRootSession(session);
    Variant* variables = root ? root->GetVariables() : nullptr;
    var_hash_map_t_* map = variables ? variables->GetMap() : nullptr;
    if (!map) return nullptr;
    Variant* uploads = (*map)[icu::UnicodeString(kUploadsName)].AssureVar(nullptr);
    // A variable of that name with another type is turned into an array.
    if (uploads->type != kArrayType) uploads->SetType(kArrayType, nullptr);
    return uploads->type == kArrayType ? uploads : nullptr;
}

void SetKey(Variant* file, char16_t const* key, icu::UnicodeString const& text) {
    var_hash_map_t_* map = file->GetMap();
    if (!map) return;
    // insert returns the entry already there when the key exists, so a repeated item overwrites
    // the earlier text.
    map->insert(icu::UnicodeString(key))
        .first->second.AssureVar(nullptr)
        ->SetString(text.getBuffer(), text.length());
}

}  // namespace

// Returns 0 on each path, so an item that is dropped does not stop the request.
int FileUploadCommandTag::operator()(SessionInfo* session, icu::UnicodeString* name,
                                     icu::UnicodeString* value) {
    if (!session || !name || !value) return 0;
    bool const realName = Is(*name, kRealName);
    bool const fileName = Is(*name, kFileName);
    char16_t const* plainKey = nullptr;
    for (char16_t const* key : kPlainKeys)
        if (Is(*name, key)) plainKey = key;
    if (!realName && !fileName && !plainKey) return 0;

    Variant* uploads = Uploads(session);
    var_list_t_* list = uploads ? uploads->GetArray() : nullptr;
    if (!list) return 0;
    if (realName) {
        Variant* file = NewVariant(nullptr);
        file->SetType(kMapType, nullptr);
        // The array now holds the map, so the plain pointer stays usable for SetKey.
        list->push_back(nullptr, var_ref_t_(file));
        SetKey(file, kRealName, *value);
        return 0;
    }
    // The other items describe the file the last upload.realname began.
    Variant* file = list->empty() ? nullptr : list->back().Get();
    // An empty array means that no upload.realname has come yet, so the item has no file to
    // describe.
    if (!file || file->type != kMapType) return 0;
    if (plainKey) {
        SetKey(file, plainKey, *value);
        return 0;
    }
    std::string const admitted = AdmittedUploadPath(Utf8(*value));
    // A refused path leaves the map without upload.name, while its other keys stay.
    if (admitted.empty()) return 0;
    char internal[kInternalPathBufferSize];
    osGetInternalPath(admitted.c_str(), internal);
    // Stores the internal form of the path that AdmittedUploadPath returned, not the text of the
    // item.
    SetKey(file, kFileName, icu::UnicodeString::fromUTF8(internal));
    return 0;
}

CommandTag* FileUploadCommandTag::NewFileUploadCommandTag() {
    return new FileUploadCommandTag;
}

void FileUploadCommandTag::Register(TagRegistry* registry) {
    registry->RegTag("upload", &NewFileUploadCommandTag, "");
}

}  // namespace orvik

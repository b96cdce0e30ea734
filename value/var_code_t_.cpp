#include "value/var_code_t_.h"

#include <memory>

#include "compiler/CodeBuffer.h"
#include "compiler/OPDocumentRec.h"
#include "compiler/OrvikPage.h"
#include "compiler/PToken.h"
#include "data/OXSecurity.h"
#include "foundation/CharBuffer.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kCustomModuleName[] = "CUSTOM";

CharBuffer* CopyBuffer(CharBuffer const* from) {
    return from ? new CharBuffer(*from) : nullptr;
}

void DeleteBuffer(CharBuffer*& buffer) {
    delete buffer;
    buffer = nullptr;
}

}  // namespace

var_code_t_::var_code_t_(var_code_t_ const& other) {
    CopyFrom(other);
}

var_code_t_& var_code_t_::operator=(var_code_t_ const& other) {
    if (this == &other) return *this;
    Init();
    CopyFrom(other);
    return *this;
}

var_code_t_::~var_code_t_() {
    Init();
}

void var_code_t_::CopyFrom(var_code_t_ const& other) {
    description = other.description;
    flags = other.flags;
    kind = other.kind;
    switch (kind) {
        case kTagList: {
            payload.tagList = nullptr;
            if (TagList const* tags = other.payload.tagList) {
                // Held here until complete, so that a failing copy frees what it made.
                auto copy = std::make_unique<TagList>();
                struct DeleteTags {
                    TagList* list;
                    ~DeleteTags() {
                        if (list)
                            for (Tag* t : *list) delete t;
                    }
                } guard{copy.get()};
                copy->reserve(tags->size());
                for (Tag const* t : *tags) {
                    auto tag = t ? std::make_unique<Tag>(*t) : nullptr;
                    copy->push_back(tag.get());
                    tag.release();
                }
                guard.list = nullptr;
                payload.tagList = copy.release();
            }
            break;
        }
        case kByteCode:
            payload.byteCode = CopyBuffer(other.payload.byteCode);
            PopulateConstants(other.constants);
            if (other.handlers) SetHandlers(new std::list<handler_rec_t>(*other.handlers));
            break;
        default:
            payload = other.payload;
            break;
    }
    typeChain = other.typeChain;
    enabled = other.enabled;
    executePermissions = other.executePermissions;
    securityId = other.securityId;
    params = other.params;
    returnType = other.returnType;
    criteria = CopyBuffer(other.criteria);
    precondition = CopyBuffer(other.precondition);
    postcondition = CopyBuffer(other.postcondition);
    debugOffsets = CopyBuffer(other.debugOffsets);
    SetDefiningDocRec(other.definingDoc);
    definitionOffset = other.definitionOffset;
    privilegedUser = other.privilegedUser;
}

void var_code_t_::FreePayload() {
    switch (kind) {
        case kTagList:
            if (TagList* tags = payload.tagList) {
                for (Tag* t : *tags) delete t;
                delete tags;
            }
            break;
        case kByteCode:
            delete payload.byteCode;
            break;
        default:
            break;
    }
    kind = kNone;
    payload.byteCode = nullptr;
}

void var_code_t_::Init() {
    FreePayload();
    description.remove();
    typeChain.clear();
    executePermissions.clear();
    params.clear();
    securityId = 0;
    enabled = true;
    DeleteBuffer(criteria);
    DeleteBuffer(precondition);
    DeleteBuffer(postcondition);
    DeleteBuffer(debugOffsets);
    delete constants;
    constants = nullptr;
    delete handlers;
    handlers = nullptr;
    SetDefiningDocRec(nullptr);
    definitionOffset = 0;
    privilegedUser = 0;
}

void var_code_t_::SetDefiningDocRec(OPDocumentRec* doc) {
    if (doc == definingDoc) return;
    // Count the new record before dropping the old one, which may be the last reference to it.
    if (doc) doc->AddRef();
    OPDocumentRec* old = definingDoc;
    definingDoc = doc;
    if (old) old->RemoveRef();
}

void var_code_t_::SetCode(CharBuffer* byteCode) {
    if (kind == kByteCode && payload.byteCode == byteCode) return;
    FreePayload();
    payload.byteCode = byteCode;
    kind = kByteCode;
}

void var_code_t_::SetCode(SubstitutionTag* tag) {
    FreePayload();
    payload.substitutionTag = tag;
    kind = kSubstitutionTag;
}

void var_code_t_::SetCode(CommandTag* tag) {
    FreePayload();
    payload.commandTag = tag;
    kind = kCommandTag;
}

void var_code_t_::SetCode(TagList* tags) {
    if (kind == kTagList && payload.tagList == tags) return;
    FreePayload();
    payload.tagList = tags;
    kind = kTagList;
}

void var_code_t_::SetCode(TagFunction function) {
    FreePayload();
    payload.function = function;
    kind = kNative;
}

void var_code_t_::SetHandlers(std::list<handler_rec_t>* list) {
    if (list == handlers) return;
    delete handlers;
    handlers = list;
}

void var_code_t_::PopulateConstants(var_list_t_ const* list) {
    // Build the new list first: `list` may be this code's own.
    std::unique_ptr<var_list_t_> fresh;
    if (list) {
        fresh = std::make_unique<var_list_t_>();
        fresh->reserve(nullptr, list->size());
        for (var_ref_t_ const& c : *list) fresh->push_back(nullptr, c);
    }
    delete constants;
    constants = fresh.release();
}

void var_code_t_::AddParamName(UChar const* name, bool required, UChar const* typeName) {
    TagParamInfo info;
    if (name) info.name.setTo(name, -1);
    if (typeName) info.typeName.setTo(typeName, -1);
    info.required = required;
    params.push_back(std::move(info));
}

bool var_code_t_::CheckExecute(SessionInfo* session) const {
    if ((kind != kSubstitutionTag && kind != kNative) || securityId == 0) return true;
    if (OXIsAdministratorSession(session)) return true;
    if (!enabled || !session) return false;
    OXUser const& user = session->GetUser();
    // The user's group order decides, not the order of the permissions.
    for (std::uint32_t group : user.fGroups) {
        for (ExecutePermission const& p : executePermissions)
            if (p.first == group) return p.second;
    }
    return false;
}

void var_code_t_::RemoveExecAllowed(std::uint32_t groupId) {
    for (auto it = executePermissions.begin(); it != executePermissions.end(); ++it) {
        if (it->first == groupId) {
            executePermissions.erase(it);
            return;
        }
    }
}

int var_code_t_::Compile(SessionInfo* session, char const* text, int length, char const* name) {
    // The compiler reads its source up to a terminating zero: compile a terminated copy.
    if (!text || length < 0) length = 0;
    CharBuffer source(text ? text : "", length);
    OrvikPage page;
    // Held here until the compiler is done: a compiler that throws leaves the code value as it was.
    auto code = std::make_unique<CharBuffer>();
    auto debug = std::make_unique<CharBuffer>();
    auto list = std::make_unique<var_list_t_>();
    auto handlerList = std::make_unique<std::list<handler_rec_t>>();
    PToken token{source.Data(), 0, source.Length(), 0, 0};
    int const result = page.BuildByteStream(code.get(), debug.get(), list.get(), handlerList.get(),
                                            name ? name : "", token, session, 0);
    SetCode(code.release());
    delete debugOffsets;
    debugOffsets = debug.release();
    delete constants;
    constants = list.release();
    SetHandlers(handlerList.release());
    return result;
}

char const* var_code_t_::GetModuleName() const {
    OrvikModule const* module = nullptr;
    if (kind == kSubstitutionTag)
        module = payload.substitutionTag;
    else if (kind == kCommandTag)
        module = payload.commandTag;
    if (module) return module->GetModuleName();
    return kCustomModuleName;
}

}  // namespace orvik

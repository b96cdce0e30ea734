/*
 * Holds the code of a tag in one of several kinds, with `kind` telling which member of `payload`
 * is in use. Tag lists and byte code belong to the object and are freed with it; the other kinds
 * are pointers it merely keeps. Copying and destruction both rest on Init, which frees everything
 * and leaves an empty object that can be filled or freed again. Changes to payload, constants,
 * handlers or parameters also reset facts kept from earlier use, so new setters must do the same.
 */
#include "value/var_code_t_.h"

#include <memory>

#include "foundation/CharBuffer.h"
#include "value/HandlerRec.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

CharBuffer* CopyBuffer(CharBuffer const* from) {
    return from ? new CharBuffer(*from) : nullptr;
}

void DeleteBuffer(CharBuffer*& buffer) {
    delete buffer;
    buffer = nullptr;
}

}  // namespace

var_code_t_::var_code_t_(var_code_t_ const& other) {
    // A copy that runs out of memory midway frees what it took: no destructor runs for it.
    try {
        CopyFrom(other);
    } catch (...) {
        Init();
        throw;
    }
}

// Init would empty the source of a self-assignment, hence the test. If the copy throws, what was
// taken so far stays in the object and is freed by its next Init.
var_code_t_& var_code_t_::operator=(var_code_t_ const& other) {
    if (this == &other) return *this;
    Init();
    CopyFrom(other);
    return *this;
}

var_code_t_::~var_code_t_() {
    Init();
}

// Expects an empty object, since it overwrites the owned pointers without freeing them. `kept`,
// `slotNames`, `holds` and `owner` are not copied.
void var_code_t_::CopyFrom(var_code_t_ const& other) {
    description = other.description;
    flags = other.flags;
    kind = other.kind;
    switch (kind) {
        case kTagList: {
            payload.tagList = other.payload.tagList ? CopyTagList(*other.payload.tagList) : nullptr;
            break;
        }
        // Constants and handlers are copied for byte code alone; a copy of any other kind has
        // none.
        case kByteCode:
            payload.byteCode = CopyBuffer(other.payload.byteCode);
            slotReads = other.slotReads;
            PopulateConstants(other.constants);
            if (other.handlers) SetHandlers(new std::list<handler_rec_t>(*other.handlers));
            break;
        default:
            // Copies the pointer, so both objects share its target. That works because FreePayload
            // does not delete these kinds.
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

void var_code_t_::Free(var_code_t_* code) {
    if (!code) return;
    code->owner = nullptr;  // the value may go before the last run ends
    // With no holds the old count is 0 and the code is deleted here. With 2 holds the masked count
    // is 2, so the object stays, now carrying the kFreed mark.
    if ((code->holds.fetch_add(kFreed, std::memory_order_acq_rel) & (kFreed - 1)) != 0) return;
    delete code;
}

// The exchange hands each pointer to one caller only, so two threads arriving together cannot
// delete the same object twice.
void var_code_t_::DropKept() {
    frameFacts.store(0, std::memory_order_relaxed);
    delete kept.exchange(nullptr, std::memory_order_acq_rel);
    delete slotNames.exchange(nullptr, std::memory_order_acq_rel);
}

void var_code_t_::FreePayload() {
    DropKept();
    switch (kind) {
        case kTagList:
            DeleteTagList(payload.tagList);
            break;
        case kByteCode:
            delete payload.byteCode;
            break;
        default:
            break;
    }
    // Resetting kind and pointer together makes a second call harmless, which Init and the
    // destructor rely on.
    kind = kNone;
    payload.byteCode = nullptr;
    slotReads.clear();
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
    DropKept();
    delete constants;
    constants = nullptr;
    delete handlers;
    handlers = nullptr;
    SetDefiningDocRec(nullptr);
    definitionOffset = 0;
    privilegedUser = 0;
}

// Takes ownership of the buffer. Setting the buffer already in place must change nothing, because
// FreePayload would delete it first. Constants and handlers stay as they are.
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

// Takes ownership of the list, and null removes the handlers.
void var_code_t_::SetHandlers(std::list<handler_rec_t>* list) {
    if (list == handlers) return;
    delete handlers;
    handlers = list;
    frameFacts.store(0, std::memory_order_relaxed);
}

void var_code_t_::PopulateConstants(var_list_t_ const* list) {
    // Build the new list first: `list` may be this code's own.
    std::unique_ptr<var_list_t_> fresh;
    if (list) {
        fresh = std::make_unique<var_list_t_>();
        fresh->reserve(nullptr, list->size());
        for (var_ref_t_ const& c : *list) fresh->push_back(nullptr, c);
    }
    // The old constants go only once the new list is complete, so a failure while building it
    // leaves the code unchanged.
    DropKept();
    delete constants;
    constants = fresh.release();
}

void var_code_t_::AddParamName(UChar const* name, bool required, UChar const* typeName) {
    TagParamInfo info;
    // The length -1 makes ICU read up to the terminating null; a null pointer leaves the text
    // empty.
    if (name) info.name.setTo(name, -1);
    if (typeName) info.typeName.setTo(typeName, -1);
    info.required = required;
    params.push_back(std::move(info));
    frameFacts.store(0, std::memory_order_relaxed);
}

void var_code_t_::RemoveExecAllowed(std::uint32_t groupId) {
    for (auto it = executePermissions.begin(); it != executePermissions.end(); ++it) {
        if (it->first == groupId) {
            // Erasing invalidates the iterator, so the loop ends here: one call removes one entry,
            // and an unknown group changes nothing.
            executePermissions.erase(it);
            return;
        }
    }
}

}  // namespace orvik

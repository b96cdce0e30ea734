// The parts of code values that reach into the layers above the value model: compiling page text,
// the execute check against the request's user, the tag objects' module names, the defining
// document's count and the copies of parsed tag lists. The class itself is declared in value/.
#include <memory>

#include "compiler/OPDocumentRec.h"
#include "compiler/OrvikPage.h"
#include "compiler/PToken.h"
#include "foundation/CharBuffer.h"
#include "runtime/OrvikModule.h"
#include "runtime/RuntimeServices.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "value/HandlerRec.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr char kCustomModuleName[] = "CUSTOM";

}  // namespace

var_code_t_::TagList* var_code_t_::CopyTagList(TagList const& tags) {
    // Held here until complete, so that a failing copy frees what it made.
    auto copy = std::make_unique<TagList>();
    struct DeleteTags {
        TagList* list;
        ~DeleteTags() {
            if (list)
                for (Tag* t : *list) delete t;
        }
    } guard{copy.get()};
    copy->reserve(tags.size());
    for (Tag const* t : tags) {
        auto tag = t ? std::make_unique<Tag>(*t) : nullptr;
        copy->push_back(tag.get());
        tag.release();
    }
    guard.list = nullptr;
    return copy.release();
}

void var_code_t_::DeleteTagList(TagList* tags) {
    if (!tags) return;
    for (Tag* t : *tags) delete t;
    delete tags;
}

void var_code_t_::SetDefiningDocRec(OPDocumentRec* doc) {
    if (doc == definingDoc) return;
    // Count the new record before dropping the old one, which may be the last reference to it.
    if (doc) doc->AddRef();
    OPDocumentRec* old = definingDoc;
    definingDoc = doc;
    if (old) old->RemoveRef();
}

bool var_code_t_::CheckExecute(SessionInfo* session) const {
    if ((kind != kSubstitutionTag && kind != kNative) || securityId == 0) return true;
    if (!session) return false;
    // The user is found once for both tests (up the parent chain). An administrator may run any
    // tag: asked only when the permissions alone do not allow it, which gives the same answer.
    OXUser const& user = session->GetUser();
    if (enabled) {
        // The user's group order decides, not the order of the permissions.
        for (std::uint32_t group : user.fGroups) {
            for (ExecutePermission const& p : executePermissions)
                if (p.first == group) return p.second || OXIsAdministrator(user);
        }
    }
    return OXIsAdministrator(user);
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
    slotReads = std::move(page.SlotReads());
    delete debugOffsets;
    debugOffsets = debug.release();
    DropKept();
    delete constants;
    constants = list.release();
    SetHandlers(handlerList.release());
    return result;
}

void var_code_t_::ConvertFromTypeCustom(SessionInfo* session) {
    TagList* tags = GetTagList();
    if (!tags) return;
    CharBuffer text;
    text.SetStep(2048);
    text.Append("<?OrvikScript\r\n");
    Tag::PrintChildren(text, 0, tags->begin(), tags->end());
    text.Append("\r\n?>");
    OrvikPage page;
    auto code = std::make_unique<CharBuffer>();
    auto debug = std::make_unique<CharBuffer>();
    auto list = std::make_unique<var_list_t_>();
    auto handlerList = std::make_unique<std::list<handler_rec_t>>();
    PToken token{text.Data(), 0, text.Length(), 0, 0};
    int const result = page.BuildByteStream(code.get(), debug.get(), list.get(), handlerList.get(),
                                            "automatic conversion from OP6 format", token, session, 1);
    if (result != 0) {
        list->clear(nullptr);
        return;
    }
    SetCode(code.release());  // frees the tag list
    slotReads = std::move(page.SlotReads());
    DropKept();
    if (constants) {
        constants->clear(nullptr);
        delete constants;
    }
    constants = list.release();
    SetHandlers(handlerList.release());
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

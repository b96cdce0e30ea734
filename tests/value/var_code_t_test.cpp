/*
 * Checks how a var_code_t_ owns, copies, resets, guards and runs the one payload it holds.
 * Payloads it merely points to (tags, commands, native functions) are told apart from those it
 * duplicates when copied (byte code, tag lists, constants, handlers, criteria). Ownership is made
 * visible by destructors that bump an int outside the object and by reference counts compared
 * before and after a step. Root() from the fixture supplies the execution state that values are
 * set and codes are run under. The native call counter is file-level state, so the test that reads
 * it sets it to zero first.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "compiler/CodeBuffer.h"
#include "compiler/OPDocumentRec.h"
#include "foundation/CharBuffer.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "support/ValueTest.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

using namespace orvik;
using orvik::test::ValueTest;

namespace {

using CodeValueTest = ValueTest;

// A tag object that counts its destructions, so a test sees whether a code freed it.
class CountedTag : public SubstitutionTag {
public:
    explicit CountedTag(int* destroyed) : fDestroyed(destroyed) {}
    ~CountedTag() override { ++*fDestroyed; }
    char const* GetModuleName() const override { return "Counted"; }
    void Format(Tag const*, Variant*, SessionInfo*) override {}

private:
    // Borrowed from the test. The int must outlive the object, because the destructor writes
    // through this pointer; tests therefore declare the counter first.
    int* fDestroyed;
};

class NamedCommand : public CommandTag {
public:
    char const* GetModuleName() const override { return "Commands"; }
    int operator()(SessionInfo*, icu::UnicodeString*, icu::UnicodeString*) override { return 0; }
};

// Reference counted, so tests create it with new and let the last dropped reference destroy it.
class CountedDoc : public OPDocumentRec {
public:
    explicit CountedDoc(int* destroyed) : fDestroyed(destroyed) {}
    ~CountedDoc() override { ++*fDestroyed; }

private:
    int* fDestroyed;
};

// Does nothing: the tests compare its address or use it to give a code the native kind.
int NativeNoop(void*, int) {
    return 0;
}

// The tag lives on the stack, so a code that deleted its payload would both raise the counter and
// free memory that was not allocated.
TEST_F(CodeValueTest, SharedKindsAreNeverFreedByCopiesOrDestruction) {
    int destroyed = 0;
    CountedTag tag(&destroyed);
    {
        var_code_t_ original;
        original.SetCode(&tag);
        var_code_t_ copy(original);
        EXPECT_EQ(copy.kind, var_code_t_::kSubstitutionTag);
        EXPECT_EQ(copy.GetSubstitutionTag(), &tag);
        var_code_t_ assigned;
        assigned.SetCode(NativeNoop);
        // Assigning over a code of another kind has to replace the kind and the payload together:
        // afterwards the tag is returned, and asking for the earlier native function gives null.
        assigned = original;
        EXPECT_EQ(assigned.GetSubstitutionTag(), &tag);
        EXPECT_EQ(assigned.GetFunction(), nullptr);

        var_code_t_ native;
        native.SetCode(NativeNoop);
        var_code_t_ nativeCopy(native);
        EXPECT_EQ(nativeCopy.GetFunction(), &NativeNoop);
    }
    // Read after the inner scope has closed, when the three codes that pointed to the tag are gone
    // but the tag itself is still alive.
    EXPECT_EQ(destroyed, 0);
}

TEST_F(CodeValueTest, CopiedTagListIsIndependent) {
    var_code_t_ original;
    auto* tags = new var_code_t_::TagList();
    Tag* first = new Tag(0);
    first->value->SetString(u"field", -1);
    // A nested tag shows that the copy goes deeper than the list: the copied tag must report one
    // parameter too.
    first->AddParam(new Tag(0), nullptr);
    tags->push_back(first);
    original.SetCode(tags);

    // Held on the heap so that the copy can be destroyed in the middle of the test while the
    // original is still in use.
    auto copy = std::make_unique<var_code_t_>(original);
    ASSERT_EQ(copy->kind, var_code_t_::kTagList);
    ASSERT_EQ(copy->GetTagList()->size(), 1u);
    Tag* copied = copy->GetTagList()->front();
    EXPECT_NE(copied, first);
    // A new Tag around the same value would not be enough, because the SetString on the copy would
    // then change the original's text as well.
    EXPECT_NE(copied->value.Get(), first->value.Get());
    EXPECT_EQ(icu::UnicodeString(*copied->value->text), icu::UnicodeString(u"field"));
    EXPECT_EQ(copied->ParamCount(), 1);

    // Changing or destroying the copy leaves the original intact.
    copied->value->SetString(u"other", -1);
    // Had the copy shared the tag, its value or its parameter, the two reads of the original that
    // follow would touch freed objects.
    copy.reset();
    EXPECT_EQ(icu::UnicodeString(*first->value->text), icu::UnicodeString(u"field"));
    EXPECT_EQ(first->ParamCount(), 1);
}

TEST_F(CodeValueTest, CopiedByteCodeHasItsOwnBufferHandlersAndConstantList) {
    Held constant(Variant::_NewInt(42));
    var_list_t_ constants;
    constants.push_back(Root(), var_ref_t_(constant.v));
    // Taken after the local list has its reference, so later differences come from the codes' own
    // constant lists alone.
    int const countBefore = constant->GetRefCount();

    var_code_t_ original;
    original.SetCode(new CharBuffer("\x01\x02", 2));
    original.PopulateConstants(&constants);
    original.SetHandlers(new std::list<handler_rec_t>{{1, 2, 3, 4}});
    original.criteria = new CharBuffer("c", 1);
    // PopulateConstants gives the code a list of its own: the value is not duplicated but is
    // counted once more.
    EXPECT_EQ(constant->GetRefCount(), countBefore + 1);
    {
        var_code_t_ copy(original);
        ASSERT_NE(copy.GetByteCode(), nullptr);
        EXPECT_NE(copy.GetByteCode(), original.GetByteCode());
        EXPECT_EQ(copy.GetByteCode()->Length(), 2);
        ASSERT_NE(copy.constants, nullptr);
        EXPECT_NE(copy.constants, original.constants);
        EXPECT_EQ((*copy.constants)[0].Get(), constant.v);  // the same constant value, counted again
        EXPECT_EQ(constant->GetRefCount(), countBefore + 2);
        ASSERT_NE(copy.handlers, nullptr);
        EXPECT_NE(copy.handlers, original.handlers);
        // The record was written as {1, 2, 3, 4}, and start is its third field, hence 3.
        EXPECT_EQ(copy.handlers->front().start, 3u);
        ASSERT_NE(copy.criteria, nullptr);
        EXPECT_NE(copy.criteria, original.criteria);
    }
    // Destroying the copy gives back one reference: the count goes from two above the baseline to
    // one.
    EXPECT_EQ(constant->GetRefCount(), countBefore + 1);
    // Init releases the code's constant list as well, which brings the count back to the baseline
    // held by the local list and the handle.
    original.Init();
    EXPECT_EQ(constant->GetRefCount(), countBefore);
    EXPECT_EQ(original.kind, var_code_t_::kNone);
    EXPECT_EQ(original.handlers, nullptr);
    EXPECT_EQ(original.criteria, nullptr);
}

// The kind of the source decides whether these two lists are copied. Both are set on a native code
// here, so the nulls in the copy show that they were left out and not that there was nothing to
// copy.
TEST_F(CodeValueTest, OtherKindsCopyNoConstantsOrHandlers) {
    var_code_t_ original;
    original.SetCode(NativeNoop);
    original.constants = new var_list_t_();
    original.SetHandlers(new std::list<handler_rec_t>());
    var_code_t_ copy(original);
    EXPECT_EQ(copy.constants, nullptr);
    EXPECT_EQ(copy.handlers, nullptr);
}

TEST_F(CodeValueTest, CopyCarriesDescriptionsPermissionsAndSharesTheDefiningDocument) {
    int docsDestroyed = 0;
    auto* doc = new CountedDoc(&docsDestroyed);
    {
        var_code_t_ original;
        original.SetCode(NativeNoop);
        original.SetDefiningDocRec(doc);
        doc->RemoveRef();  // the code holds the only reference now
        original.description = u"desc";
        original.flags = var_code_t_::kCodeContainer;
        original.typeChain = {u"b", u"a"};
        original.returnType = u"integer";
        original.enabled = false;
        original.executePermissions = {{5, true}};
        original.securityId = 9;
        original.AddParamName(u"name", true, u"string");
        original.definitionOffset = 77;
        original.privilegedUser = 3;
        Variant ownerValue;
        original.owner = &ownerValue;

        var_code_t_ copy(original);
        EXPECT_EQ(copy.description, icu::UnicodeString(u"desc"));
        EXPECT_EQ(copy.flags, var_code_t_::kCodeContainer);
        EXPECT_EQ(copy.typeChain, original.typeChain);
        EXPECT_EQ(copy.returnType, icu::UnicodeString(u"integer"));
        EXPECT_FALSE(copy.enabled);
        EXPECT_EQ(copy.executePermissions, original.executePermissions);
        EXPECT_EQ(copy.securityId, 9u);
        ASSERT_EQ(copy.params.size(), 1u);
        EXPECT_TRUE(copy.params[0].required);
        EXPECT_EQ(copy.definitionOffset, 77u);
        EXPECT_EQ(copy.privilegedUser, 3u);
        EXPECT_EQ(copy.GetDefiningDocRec(), doc);
        // The owner links a code back to the value that holds it. A copy is not held by that
        // value, so it starts without one.
        EXPECT_EQ(copy.owner, nullptr);

        // Init empties everything but the flags and the return type, and drops the document.
        original.Init();
        EXPECT_EQ(original.kind, var_code_t_::kNone);
        EXPECT_TRUE(original.description.isEmpty());
        EXPECT_TRUE(original.typeChain.empty());
        EXPECT_TRUE(original.enabled);
        EXPECT_EQ(original.securityId, 0u);
        EXPECT_TRUE(original.params.empty());
        EXPECT_EQ(original.GetDefiningDocRec(), nullptr);
        EXPECT_EQ(original.flags, var_code_t_::kCodeContainer);
        EXPECT_EQ(original.returnType, icu::UnicodeString(u"integer"));
        // The owner link also survives Init, since resetting a code does not change which value
        // holds it.
        EXPECT_EQ(original.owner, &ownerValue);
        EXPECT_EQ(docsDestroyed, 0);  // the copy still holds it
    }
    // The document's references went from one (the original's) to two with the copy, to one after
    // Init, and to none when the copy left scope, so it was destroyed exactly once.
    EXPECT_EQ(docsDestroyed, 1);
}

// Descriptions are stored by position, not sorted: zeta stays ahead of alpha. A null name or type
// becomes an empty string and the entry keeps its place, so index 1 is still the unnamed
// parameter.
TEST_F(CodeValueTest, ParameterDescriptionsKeepDeclarationOrder) {
    var_code_t_ code;
    code.AddParamName(u"zeta", false, nullptr);
    code.AddParamName(nullptr, true, u"integer");
    code.AddParamName(u"alpha", false, u"string");
    ASSERT_EQ(code.params.size(), 3u);
    EXPECT_EQ(code.params[0].name, icu::UnicodeString(u"zeta"));
    EXPECT_TRUE(code.params[0].typeName.isEmpty());
    EXPECT_TRUE(code.params[1].name.isEmpty());
    EXPECT_TRUE(code.params[1].required);
    EXPECT_EQ(code.params[2].name, icu::UnicodeString(u"alpha"));
}

// A tag or command is asked for its own name. An empty code, a native function and byte code have
// none to ask and answer CUSTOM. Reusing one code also shows that the name follows the latest
// SetCode.
TEST_F(CodeValueTest, ModuleNameByKind) {
    int destroyed = 0;
    CountedTag tag(&destroyed);
    NamedCommand command;
    var_code_t_ code;
    EXPECT_STREQ(code.GetModuleName(), "CUSTOM");
    code.SetCode(&tag);
    EXPECT_STREQ(code.GetModuleName(), "Counted");
    code.SetCode(&command);
    EXPECT_STREQ(code.GetModuleName(), "Commands");
    code.SetCode(NativeNoop);
    EXPECT_STREQ(code.GetModuleName(), "CUSTOM");
    code.SetCode(new CharBuffer());
    EXPECT_STREQ(code.GetModuleName(), "CUSTOM");
}

// One call removes one entry. Of the two for group 3 the {3, false} remains, and as the first
// entry of a group decides in CheckExecute, the group goes from allowed to denied. A group that is
// not listed changes nothing.
TEST_F(CodeValueTest, RemoveExecAllowedDropsTheFirstPermissionOfTheGroup) {
    var_code_t_ code;
    code.executePermissions = {{3, true}, {5, false}, {3, false}, {7, true}};
    code.RemoveExecAllowed(3);
    EXPECT_EQ(code.executePermissions,
              (std::vector<var_code_t_::ExecutePermission>{{5, false}, {3, false}, {7, true}}));
    code.RemoveExecAllowed(42);
    EXPECT_EQ(code.executePermissions.size(), 3u);
}

// The groups belong to the user and the permissions to the code; both are ordered, and the order
// affects the outcome.
struct ExecuteCase {
    char const* what;
    unsigned int kind;
    std::uint32_t securityId;
    bool enabled;
    std::vector<std::uint32_t> groups;
    std::vector<var_code_t_::ExecutePermission> permissions;
    bool allowed;
};

// The rows fix the order of the decisions. Byte code, command tags and a zero security id pass at
// once, then a user in group 2 passes, then a disabled code is refused. After that the user's
// groups are tried in turn, and the first one with a permission decides by its first entry. With
// none the answer is no. For permissions {7, false}, {5, true}, groups {5, 7} are allowed and {7,
// 5} refused.
TEST_F(CodeValueTest, CheckExecuteDecidesByTheUsersGroupOrder) {
    using P = var_code_t_::ExecutePermission;
    ExecuteCase const cases[] = {
        {"compiled code is never checked", var_code_t_::kByteCode, 9, false, {}, {}, true},
        {"command tags are never checked", var_code_t_::kCommandTag, 9, false, {}, {}, true},
        {"no security id", var_code_t_::kSubstitutionTag, 0, false, {}, {}, true},
        {"administrator", var_code_t_::kSubstitutionTag, 9, false, {4, 2}, {P{4, false}}, true},
        // An administrator is allowed whatever an enabled tag's permissions say.
        {"administrator, an earlier group denied",
         var_code_t_::kNative,
         9,
         true,
         {4, 2},
         {P{4, false}},
         true},
        {"administrator, denied", var_code_t_::kNative, 9, true, {2}, {P{2, false}}, true},
        {"administrator, no matching permission", var_code_t_::kNative, 9, true, {2}, {P{5, true}}, true},
        {"disabled beats an allowed group",
         var_code_t_::kSubstitutionTag,
         9,
         false,
         {5},
         {P{5, true}},
         false},
        {"user's order decides (5 first)",
         var_code_t_::kNative,
         9,
         true,
         {5, 7},
         {P{7, false}, P{5, true}},
         true},
        {"user's order decides (7 first)",
         var_code_t_::kNative,
         9,
         true,
         {7, 5},
         {P{7, false}, P{5, true}},
         false},
        {"first permission of a group wins",
         var_code_t_::kNative,
         9,
         true,
         {5},
         {P{5, true}, P{5, false}},
         true},
        {"no groups", var_code_t_::kNative, 9, true, {}, {P{5, true}}, false},
        {"no matching permission", var_code_t_::kNative, 9, true, {6}, {P{5, true}}, false},
    };
    for (ExecuteCase const& c : cases) {
        SCOPED_TRACE(c.what);
        StSessionInfo session(nullptr);
        session->GetOwnUser().fID = 10;
        session->GetOwnUser().fGroups = c.groups;
        var_code_t_ code;
        code.kind = c.kind;  // the payload stays empty: only the kind matters here
        code.securityId = c.securityId;
        code.enabled = c.enabled;
        code.executePermissions = c.permissions;
        EXPECT_EQ(code.CheckExecute(session.Get()), c.allowed);
        // The kind was set without a payload, so it goes back to kNone before the code is
        // destroyed and cleanup has nothing to act on.
        code.kind = var_code_t_::kNone;
    }
}

// If the check looked at the child session alone it would find no groups, and the first
// expectation would fail like the "no groups" row above.
TEST_F(CodeValueTest, CheckExecuteUsesTheUserFoundUpTheParentChain) {
    StSessionInfo parent(nullptr);
    parent->GetOwnUser().fID = 10;
    parent->GetOwnUser().fGroups = {5};
    SessionInfo* child = new SessionInfo(parent.Get());  // no user of its own; owned by the parent
    var_code_t_ code;
    code.SetCode(NativeNoop);
    code.securityId = 1;
    code.executePermissions = {{5, true}};
    EXPECT_TRUE(code.CheckExecute(child));
    parent->GetOwnUser().fGroups = {2};
    code.executePermissions = {};
    EXPECT_TRUE(code.CheckExecute(child));  // administrator through the parent
}

// A native function is a plain pointer and cannot capture a local, so its calls are counted here.
int gNativeCalls = 0;
int CountingNative(void*, int) {
    ++gNativeCalls;
    return 0;
}

TEST_F(CodeValueTest, ExecuteRefusesAUserWithoutPermission) {
    StSessionInfo session(nullptr);
    session->SetToRoot();
    session->GetOwnUser().fID = 10;
    session->GetOwnUser().fGroups = {5};
    // Execute is given an execution state and no session, so the user to check has to be reachable
    // through the root state.
    Root()->session = session.Get();
    var_code_t_ code;
    code.SetCode(CountingNative);
    code.securityId = 1;
    code.executePermissions = {{5, false}};
    gNativeCalls = 0;
    {
        TExecState child(Root());
        // The refusal is reported three ways: a return of 1, the failed flag on the child state
        // and, after its scope, on the root, and a code and message on the session.
        EXPECT_EQ(code.Execute(&child, 0), 1);
        EXPECT_TRUE(child.flags.load() & kExecFailed);
    }
    EXPECT_EQ(gNativeCalls, 0);
    EXPECT_EQ(session->GetResultCode(), -9961);
    EXPECT_EQ(icu::UnicodeString(session->GetResultMessage()),
              icu::UnicodeString(u"Permission to execute the tag was denied."));
    EXPECT_TRUE(Root()->flags.load() & kExecFailed);

    // With the check switched off the same user runs it.
    Root()->flags.store(0);
    // The denying permission stays in place, so this flag alone accounts for the different result.
    code.flags |= var_code_t_::kCodeNoExecuteCheck;
    {
        TExecState child(Root());
        EXPECT_EQ(code.Execute(&child, 0), 0);
    }
    EXPECT_EQ(gNativeCalls, 1);
    // The root state belongs to the fixture, so it must stop pointing to the session before the
    // session goes away at the end of the test.
    Root()->session = nullptr;
    session->RemoveFromRoot();
}

// Assignment builds a second code that points to the same tag, while Steal hands over the existing
// one. In both cases the owner must end up as the value now holding the code.
TEST_F(CodeValueTest, TagValuesCopyTheirPayloadOnAssignment) {
    int destroyed = 0;
    CountedTag tag(&destroyed);
    Held source(Variant::_New());
    source->SetType(kCodeType, Root());
    source->GetCode()->SetCode(&tag);
    source->GetCode()->description = u"my tag";
    Held target(Variant::_New());
    target->OpAssign(Root(), *source.v);
    ASSERT_EQ(target->type, kCodeType);
    var_code_t_* copied = target->GetCode();
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, source->GetCode());
    EXPECT_EQ(copied->owner, target.v);
    EXPECT_EQ(copied->GetSubstitutionTag(), &tag);
    EXPECT_EQ(copied->description, icu::UnicodeString(u"my tag"));
    // Moving the payload moves its owner link with it.
    Variant moved;
    moved.Steal(*target.v, false);
    EXPECT_EQ(moved.GetCode(), copied);
    EXPECT_EQ(copied->owner, &moved);
}

TEST_F(CodeValueTest, CompileInstallsWhateverTheCompilerProduced) {
    var_code_t_ code;
    code.SetCode(NativeNoop);
    // The first 5 characters are "ok[1]"; the 8 after them must not be compiled.
    std::string const text = "ok[1]trailing";
    // Only the first part of the text counts; it need not end there.
    EXPECT_EQ(code.Compile(nullptr, text.c_str(), 5, "page"), 0);
    EXPECT_EQ(code.kind, var_code_t_::kByteCode);
    ASSERT_NE(code.GetByteCode(), nullptr);
    EXPECT_GT(code.GetByteCode()->Length(), 0);
    ASSERT_NE(code.constants, nullptr);
    EXPECT_NE(code.handlers, nullptr);
    EXPECT_NE(code.debugOffsets, nullptr);

    // A failed compile still replaces the payload, here with empty byte code. The kind and a
    // non-null buffer therefore do not show success; the returned code does.
    EXPECT_EQ(code.Compile(nullptr, "[,]", 3, nullptr), -9951);
    EXPECT_EQ(code.kind, var_code_t_::kByteCode);
    ASSERT_NE(code.GetByteCode(), nullptr);
    EXPECT_EQ(code.GetByteCode()->Length(), 0);
}

}  // namespace

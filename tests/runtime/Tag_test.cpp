/*
 * Builds small trees of Tag nodes by hand and checks how they resolve parameters, print back to
 * source text, copy, digest to a checksum and reset. The helpers return raw pointers that are
 * hooked into a parent, and releasing the root is expected to release everything below it. The
 * fixture enforces this: it notes the Variant count before each test and compares it afterwards,
 * so a leaked node fails the test even when its own checks pass.
 */
#include "runtime/Tag.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {
namespace {

class TagTest : public ::testing::Test {
protected:
    void SetUp() override { fStart = Variant::sVarCount.load(); }
    // Runs after the test body has returned, so the body's local tags, pairs and variants are
    // already destroyed when the count is compared.
    void TearDown() override {
        // The pools of the root hold released values until it goes.
        fRoot.reset();
        EXPECT_EQ(Variant::sVarCount.load(), fStart);
    }
    int fStart = 0;
    std::unique_ptr<TExecState> fRoot = std::make_unique<TExecState>(nullptr);
};

// The caller must attach the node to a tree or delete it. With bit 0x1 in flags the text normally
// prints in quotes.
Tag* Leaf(char16_t const* text, unsigned int flags = 0) {
    Tag* t = new Tag(0);
    t->value->SetString(text, -1);
    t->flags = flags;
    return t;
}

Tag* IntLeaf(long long n) {
    Tag* t = new Tag(0);
    t->value->SetInt64(n);
    return t;
}

// Either operand may be null, as in the cases for operators 17 and 27.
Tag* Op(int op, Tag* left, Tag* right) {
    Tag* t = new Tag(0);
    t->op = op;
    t->left = left;
    t->right = right;
    return t;
}

// Gives the node a container body of the given child nodes.
void SetChildren(Tag* node, std::initializer_list<Tag*> nodes) {
    OPExecState* state = GetThreadState();
    // The order matters: the node needs a variant before it can be given the code type, and
    // GetCode is used only once that type is set.
    node->children.Set(NewVariant(state), state);
    node->children->SetType(kCodeType, state);
    node->children->GetCode()->SetCode(new var_code_t_::TagList(nodes));
}

std::string Printed(Tag const& t) {
    CharBuffer out;
    t.PrintTo(out);
    return std::string(out.Data(), static_cast<std::size_t>(out.Length()));
}

std::string Text(Variant const* v) {
    return v ? std::string(CharBuffer(v->GetReferenceDeep()->GetString(nullptr), -1, "UTF-8").Data())
             : std::string("<none>");
}

TEST_F(TagTest, ParametersResolveFindAndTest) {
    Tag call(0);
    call.value->SetString(u"mytag", -1);
    Tag* nullValue = new Tag(0);  // a given value that is null
    call.AddParam(Leaf(u"x"), IntLeaf(1));
    call.AddParam(Leaf(u"-name"), nullValue);
    call.AddParam(Leaf(u"name"), Leaf(u"found"));
    call.AddParam(Leaf(u"-flag"), nullptr);
    // A number as a parameter name, used below to tell the value lookup from the defined test.
    call.AddParam(IntLeaf(5), Leaf(u"five"));

    EXPECT_EQ(call.ParamCount(), 5);
    EXPECT_EQ(call.GetNthFirst(-1), nullptr);
    EXPECT_EQ(call.GetNthFirst(5), nullptr);
    // Index 3 has no value node at all, while index 1 has a node whose value is null. The two stay
    // distinct here, yet both make a lookup pass the pair over.
    EXPECT_EQ(call.GetNthSecond(3), nullptr);
    EXPECT_EQ(call.GetNthSecond(1), nullValue);

    std::deque<var_pair_t_> pairs;
    call.Resolve(&pairs, nullptr);
    ASSERT_EQ(pairs.size(), 5u);
    // Resolving does not copy a plain name or value: the pair refers to the variant inside the
    // tag. The pairs are declared after the tag and so are destroyed before it.
    EXPECT_EQ(pairs[0].first->GetReference(), call.GetNthFirst(0)->value.Get());
    EXPECT_EQ(pairs[0].second->GetReference(), call.GetNthSecond(0)->value.Get());
    // A missing value still fills its slot, with a flagged null variant, so second can be
    // dereferenced for a keyword too.
    EXPECT_EQ(pairs[3].second->type, kNullType);
    EXPECT_TRUE(pairs[3].second->flags & kVarResolvedParam);

    Variant fallback;
    // "-name" matches both "-name" and "name"; the pair with a null value is passed over.
    EXPECT_EQ(Text(call.FindParamValue(u"-name", &pairs, &fallback)), "found");
    // Names compare without regard to case, in the narrow-string overload as well.
    EXPECT_EQ(Text(call.FindParamValue("NAME", &pairs, &fallback)), "found");
    EXPECT_EQ(Text(call.FindParamValue(u"x", &pairs, &fallback)), "1");
    EXPECT_EQ(call.FindParamValue(u"-flag", &pairs, &fallback), &fallback);
    EXPECT_EQ(call.FindParamValue(u"flag", &pairs, &fallback), &fallback)
        << "only the sought name drops its '-'";
    EXPECT_EQ(call.FindParamValue(u"missing", &pairs, nullptr), nullptr);

    EXPECT_TRUE(call.ParamIsDefined(u"-flag", &pairs)) << "a keyword without value is defined";
    EXPECT_TRUE(call.ParamIsDefined("-name", &pairs));
    EXPECT_FALSE(call.ParamIsDefined(u"missing", &pairs));
    // Only names that are text count as defined, although the value lookup compares any name.
    EXPECT_FALSE(call.ParamIsDefined(u"5", &pairs));
    EXPECT_EQ(Text(call.FindParamValue(u"5", &pairs, &fallback)), "five");

    std::deque<var_pair_t_> none;
    Tag bare(0);
    bare.Resolve(&none, nullptr);
    EXPECT_TRUE(none.empty());
}

TEST_F(TagTest, PrintsBackToSourceText) {
    struct Case {
        Tag* tree;
        char const* expected;
    };
    Tag* withParam = Leaf(u"a");
    withParam->AddParam(Leaf(u"x"), nullptr);
    Tag* call = Leaf(u"field");
    call->AddParam(Leaf(u"name", 0x1), nullptr);
    call->AddParam(Leaf(u"-op"), Leaf(u"eq"));
    // An operator tree can stand as a parameter by itself; it prints in parentheses, as does a
    // value that has parameters of its own.
    call->AddParam(Op(1, Leaf(u"a"), Leaf(u"b")), nullptr);
    Tag* inner = Leaf(u"g");
    inner->AddParam(Leaf(u"y"), Leaf(u"z"));
    call->AddParam(Leaf(u"-k"), inner);
    // Quoting depends on both flag and text. "-name" stays bare even with 0x1, but "-" and "-5"
    // are quoted, and "-5" and empty text are quoted even without the flag. Inside quotes, an
    // apostrophe and a backslash each gain a backslash.
    Case const cases[] = {
        {Op(1, withParam, Leaf(u"b")), "(a: x) + b"},
        {Op(4, Op(1, Leaf(u"a"), Leaf(u"b")), Leaf(u"c")), "a + b * c"},
        {Op(17, Leaf(u"v"), nullptr), "v = "},
        {Op(99, Leaf(u"a"), Leaf(u"b")), "aBAD VALUEb"},
        {Op(27, nullptr, Leaf(u"v")), "$v"},
        {Leaf(u"it's a \\", 0x1), "'it\\'s a \\\\'"},
        {Leaf(u"-name", 0x1), "-name"},
        {Leaf(u"-", 0x1), "'-'"},
        {Leaf(u"-5", 0x1), "'-5'"},
        {Leaf(u"", 0x1), "''"},
        {Leaf(u"-name"), "-name"},
        {Leaf(u"-5"), "'-5'"},
        {Leaf(u"it's"), "it's"},
        {Leaf(u""), "''"},
        {new Tag(0), "NullParent"},
        {call, "field: 'name', -op = eq, (a + b), -k = (g: y = z)"},
    };
    for (Case const& c : cases) {
        // A non-fatal check, so the loop goes on to delete every tree after a mismatch.
        EXPECT_EQ(Printed(*c.tree), c.expected);
        delete c.tree;
    }
}

TEST_F(TagTest, ContainerPrintsChildrenOneLevelDeeper) {
    Tag page(0);
    page.value->SetString(u"page", -1);
    Tag* loop = Leaf(u"loop");
    loop->AddParam(IntLeaf(3), nullptr);
    Tag* inner = Leaf(u"inline");
    SetChildren(inner, {Leaf(u"x")});
    // The child with empty text yields no line in the listing, although such a leaf prints as ''
    // by itself.
    SetChildren(loop, {Leaf(u"a"), Leaf(u""), inner});
    Tag* closed = Leaf(u"closed");
    // With 0x8 set, a closing line is printed although there is no body. The node with an empty
    // body list below gets only its opening line.
    closed->flags = 0x8;
    Tag* empty = Leaf(u"noBody");
    SetChildren(empty, {});
    SetChildren(&page, {loop, closed, empty});

    std::vector<Tag*> const& top = *page.children->GetCode()->GetTagList();
    CharBuffer out;
    Tag::PrintChildren(out, 0, top.begin(), top.end());
    EXPECT_STREQ(out.Data(),
                 "loop: 3;\r\n"
                 "\ta;\r\n"
                 "\tinline;\r\n"
                 "\t\tx;\r\n"
                 "\t/inline;\r\n"
                 "/loop;\r\n"
                 "closed;\r\n"
                 "/closed;\r\n"
                 "noBody;\r\n");

    // A code value as a node's value prints as a brace block.
    Tag block(0);
    block.value->SetType(kCodeType, nullptr);
    block.value->GetCode()->SetCode(new var_code_t_::TagList{Leaf(u"a")});
    EXPECT_EQ(Printed(block), "{\r\n\ta;\r\n}");

    // A copy is deep and prints the same.
    Tag copy(page);
    EXPECT_NE(copy.children.Get(), page.children.Get());
    std::vector<Tag*> const& copied = *copy.children->GetCode()->GetTagList();
    // Fatal on purpose, since copied[0] is read next.
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_NE(copied[0], top[0]);
    CharBuffer again;
    Tag::PrintChildren(again, 0, copied.begin(), copied.end());
    EXPECT_STREQ(again.Data(), out.Data());
}

TEST_F(TagTest, ChecksumIsStableAndCoversTheTree) {
    auto sum = [](Tag const& t) {
        CharBuffer out;
        t.CreateCheckSum(out);
        return std::string(out.Data());
    };
    // A lone leaf digests its text only.
    Tag abc(0);
    abc.value->SetString(u"abc", -1);
    // This is the well-known MD5 digest of the three bytes "abc", so the text is digested as
    // single bytes, not as 16-bit units.
    EXPECT_EQ(sum(abc), "900150983CD24FB0D6963F7D28E17F72");

    Tag tree(0);
    tree.value->SetString(u"tag", -1);
    tree.AddParam(Leaf(u"-p"), Op(1, Leaf(u"a"), IntLeaf(2)));
    SetChildren(&tree, {Leaf(u"child")});
    std::string const first = sum(tree);
    EXPECT_EQ(first.size(), 32u);
    for (char c : first) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(sum(tree), first);
    Tag copy(0);
    // Assignment replaces the whole tree of an existing node, and the equal sum shows that
    // parameters and children came along.
    copy = tree;
    EXPECT_EQ(sum(copy), first);
    copy.GetNthSecond(0)->op = 2;
    EXPECT_NE(sum(copy), first);
    // Restores the operator changed above, so that the next difference can come only from the
    // child's text.
    copy = tree;
    copy.children->GetCode()->GetTagList()->front()->value->SetString(u"other", -1);
    EXPECT_NE(sum(copy), first);
}

TEST_F(TagTest, InitClearsAllButTheOperator) {
    Tag t(0);
    t.value->SetString(u"x", -1);
    t.AddParam(Leaf(u"a"), nullptr);
    // Init must release this operand as well as null the pointer, or the count check in TearDown
    // fails.
    t.left = Leaf(u"l");
    t.op = 3;
    t.flags = 0x41;
    EXPECT_EQ(t.encoding, 4u);
    t.Init();
    EXPECT_EQ(t.value->type, kNullType);
    EXPECT_EQ(t.ParamCount(), 0);
    EXPECT_EQ(t.left, nullptr);
    // Init does not return to the constructed state: encoding is 4 in a new node but 7 after Init.
    EXPECT_EQ(t.encoding, 7u);
    EXPECT_EQ(t.flags, 0u);
    EXPECT_EQ(t.op, 3);
}

// Needs no fixture, as it creates no variants. The first check relies on no earlier test in the
// process leaving the switch on; the second is settled at compile time.
TEST(TagSwitchTest, StrictLiteralsStartsOffAndIsAtomic) {
    EXPECT_FALSE(gStrictLiterals.load());
    static_assert(std::atomic<bool>::is_always_lock_free);
}

}  // namespace
}  // namespace orvik

// Failure messages by error-reporting level: the state's name, its parameters with login values
// masked and control characters escaped, and file, line and position of the failing instruction.
#include <gtest/gtest.h>

#include <string>

#include "compiler/OPDocumentRec.h"
#include "foundation/osError.h"
#include "runtime/OPControl.h"
#include "runtime/OPExecState.h"
#include "runtime/SiteSettings.h"
#include "runtime/support/RunPage.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// Fails with a message of its own.
int Complain(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    // The text goes into the session before the error code is returned, so the tests below can
    // tell this message apart from whatever the failure report adds to it.
    s->session->SetResultMessage(u"bad input");
    return kErrInvalidParam;
}

// GoogleTest builds a new fixture object for each test, so a level set on fRun ends with that
// test. The site settings reached through GetSiteSettings(nullptr) are not part of the fixture.
class FailureMessages : public ::testing::Test {
protected:
    void SetUp() override {
        fRun.AddNative(u"complain", &Complain);
        fRun.SetDocument(true);
    }
    PageRunner fRun;
};

TEST_F(FailureMessages, LevelsBelowFullLeaveTheMessage) {
    for (int level : {0, 1}) {
        fRun.SetErrorLevel(level);
        PageResult r = fRun.Run("[complain: -password = 'secret']");
        EXPECT_EQ(r.code, kErrInvalidParam);
        EXPECT_EQ(r.message, "bad input") << level;
    }
}

TEST_F(FailureMessages, FullLevelAddsCallParametersAndPosition) {
    fRun.SetErrorLevel(2);
    PageResult r = fRun.Run("x\r\n y[complain: 1, -username = 'me', -PASSWORD = 'secret', 'a\tb\r\nc']");
    EXPECT_EQ(r.code, kErrInvalidParam);
    EXPECT_EQ(r.message,
              "bad input\r\n at: complain with params: 1, -username=*****, -PASSWORD=*****, 'a\\tb\\r\\nc'"
              "\r\n at: test.page on line: 2 at position: 4");
    EXPECT_EQ(r.message.find("secret"), std::string::npos);
    // The closing quote is part of the search because the parameter name -username, which stays
    // visible, itself contains "me".
    EXPECT_EQ(r.message.find("me'"), std::string::npos);
}

TEST_F(FailureMessages, FullLevelNamesEachCallOfTheChain) {
    // A call by position whose body runs in its caller's loop names itself and its arguments as a
    // call with a colon does.
    fRun.SetErrorLevel(2);
    fRun.AddCompiled(u"ratio", "[return: 10 / #n]", 0, "n");
    // With n = 1 the first call gives 10 / 1 and succeeds; the second passes 0 and fails, so the
    // innermost entry shows 0 and its caller shows 1.
    fRun.AddCompiled(u"ratios", "[return: ratio(#n) + ratio(#n - 1)]", 0, "n");
    PageResult byPosition = fRun.Run("[ratios(1)]");
    PageResult byColon = fRun.Run("[ratios: 1]");
    for (PageResult const* r : {&byPosition, &byColon}) {
        EXPECT_EQ(
            r->message.find(
                "Attempt to divide by zero.\r\n at: ratio with params: 0\r\n at: ratios with params: 1"),
            0u)
            << r->message;
    }
    EXPECT_EQ(byPosition.message, byColon.message);
}

TEST_F(FailureMessages, TheSiteSettingAppliesWhenNoStateSetsALevel) {
    GetSiteSettings(nullptr)->Set(SiteSettings::kErrorLevel, 2);
    PageResult r = fRun.Run("[complain]");
    // The setting is shared beyond this runner, so it goes back to 0 before the result is checked
    // and cannot raise the level for later tests.
    GetSiteSettings(nullptr)->Set(SiteSettings::kErrorLevel, 0);
    EXPECT_EQ(r.message, "bad input\r\n at: complain\r\n at: test.page on line: 1 at position: 1");
}

TEST(FailureMessage, NamesTheFileWhenTheStateIsNotThePage) {
    PageRunner run;
    OPDocumentRec* doc = new OPDocumentRec();
    doc->SetName("site/page.orvik");
    doc->SetSource(new CharBuffer("ab\ncd[x]", -1));
    var_ref_t_ code(Variant::_New());
    code->SetType(kCodeType, nullptr);
    CharBuffer* offsets = new CharBuffer();
    std::int32_t const record[4] = {0, 0, 7, 5};  // instruction 7 stands at source byte 5
    offsets->Append(reinterpret_cast<char const*>(record), sizeof record);
    code->GetCode()->debugOffsets = offsets;
    TExecState state(&run.Root());
    state.session = run.Session();
    state.name = u"mytag";
    state.document = doc;
    state.codeValue = code.Get();
    state.currentInstruction = 7;
    run.Session()->SetResultMessage(u"m");
    DoFailureMsg(&state);
    EXPECT_EQ(Utf8(icu::UnicodeString(run.Session()->GetResultMessage())),
              "m\r\n at: mytag in file: site/page.orvik on line: 2 at position: 3");
    // An offset without its exact record adds no position.
    state.currentInstruction = 6;
    // The previous call rewrote the session's message, so it is set afresh. Instruction 6 lies
    // between the recorded 0 and 7, and neither neighbour is used in its place.
    run.Session()->SetResultMessage(u"m");
    DoFailureMsg(&state);
    EXPECT_EQ(Utf8(icu::UnicodeString(run.Session()->GetResultMessage())), "m\r\n at: mytag");
    // The state lives until the end of the test, so its pointer is cleared before the document's
    // reference is dropped.
    state.document = nullptr;
    doc->RemoveRef();
}

TEST(FailureMessage, LineAndPosition) {
    // Positions count from 0 on the first line but from 1 on later ones. A CR LF pair is one
    // break, and an offset past the end stops there: 10 in "ab" gives 2.
    struct Case {
        char const* text;
        unsigned offset, line, position;
    } const cases[] = {
        {"abc", 0, 1, 0},  {"abc", 2, 1, 2},    {"a\nb", 2, 2, 1}, {"a\r\nb", 3, 2, 1},
        {"a\rb", 2, 2, 1}, {"a\n\nb", 3, 3, 1}, {"ab", 10, 1, 2},
    };
    for (Case const& c : cases) {
        LineAndPosition lp = GetLineAndPosition(c.text, c.offset);
        EXPECT_EQ(lp.line, c.line) << c.text << " " << c.offset;
        EXPECT_EQ(lp.position, c.position) << c.text << " " << c.offset;
    }
}

TEST(FailureMessage, ParametersPrintByKind) {
    PageRunner run;
    var_ref_t_ text(Variant::_NewUChars(u"t", -1));
    var_ref_t_ number(Variant::_NewInt(4));
    var_ref_t_ ref(Variant::_NewRef(text.Get()));
    icu::UnicodeString out;
    // Each call appends to the same string without a separator, so the four results run together;
    // a reference prints as @ followed by its target.
    appendParam(&run.Root(), text.Get(), out);
    appendParam(&run.Root(), number.Get(), out);
    appendParam(&run.Root(), ref.Get(), out);
    appendParam(&run.Root(), nullptr, out);
    EXPECT_EQ(Utf8(out), "'t'4@'t'NULL");
}

}  // namespace
}  // namespace orvik::test

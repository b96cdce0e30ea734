/*
 * Exercises the name and password check against user and group rows that each test inserts. The
 * check is reached in two ways: called directly, where it returns its code, and through request
 * set-up, which takes the name and password from the input and leaves a failure in the request's
 * result code. A successful check fills the user of the session it was given, and the tests read
 * that user back for its id, groups and admin flags. Failed passwords also feed a throttle shared
 * by the whole process, so the delay test compares with the size it found at the start.
 */
#include "data/OXAuthentication.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "data/LoginThrottle.h"
#include "data/OXSecurity.h"
#include "data/support/GateTest.h"
#include "foundation/osLogHook.h"
#include "runtime/ActionRecords.h"

namespace orvik::test {
namespace {

using OXAuthenticationTest = GateTest;

std::mutex gLogLock;
std::vector<std::string> gLog;  // guarded by gLogLock

// A stored line is the level, a space and the text, so a search in it covers the whole message.
void Collect(int level, char const* text) {
    std::lock_guard<std::mutex> hold(gLogLock);
    gLog.push_back(std::to_string(level) + " " + text);
}

// The buffer takes 32 hex digits and the closing zero. It starts as "x" so that an untouched
// buffer would come back as "x", and an empty result proves that MD5String wrote an empty string.
std::string Digest(char const* text) {
    char digest[33] = "x";
    MD5String(text, digest);
    return digest;
}

TEST_F(OXAuthenticationTest, DigestTexts) {
    EXPECT_EQ(Digest("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Digest(""), "") << "not the digest of the empty string";
    EXPECT_EQ(Digest(nullptr), "");
}

TEST_F(OXAuthenticationTest, AuthenticationTable) {
    std::string const secret = Digest("secret");
    std::string upper = secret;
    // The password "secret" is accepted for dave although his stored digest has capital letters,
    // so the comparison must ignore letter case. The cast to unsigned char is needed because
    // toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned const carol = UserRow("carol", secret);
    UserRow("dave", upper);
    UserRow("open", "");
    UserRow("off", secret, "N");
    unsigned const root = UserRow("root", "");
    // The name sorts after "staff" although its row is made first, so the group order expected at
    // the end can only come from the names.
    unsigned const admins = GroupRow("zz admins");
    unsigned const staff = GroupRow("staff");
    Member(carol, admins, "Y");
    Member(carol, staff, "N");
    // Membership in group 2 is all that separates root from open: both have an empty stored
    // password, yet open gets in with an empty or null one and root is refused with -9963.
    Member(root, 2, "Y");

    struct Case {
        char const* name;
        char const* password;
        int code;
    };
    // The codes show the order of the checks: a null or empty name gives -9956, an unknown one
    // -9964, a wrong password -9963, and a disabled user -9961. The user off gets -9963 for
    // "wrong" and -9961 only for "secret", so the password is compared before the enabled flag is
    // looked at.
    Case const cases[] = {
        {nullptr, "secret", -9956}, {"", "secret", -9956},     {"nobody", "secret", -9964},
        {"carol", "wrong", -9963},  {"carol", "", -9963},      {"carol", nullptr, -9963},
        {"CAROL", "secret", 0},     {"dave", "secret", 0},     {"open", "", 0},
        {"open", nullptr, 0},       {"open", "secret", -9963}, {"off", "wrong", -9963},
        {"off", "secret", -9961},   {"root", "", -9963},       {"root", nullptr, -9963},
    };
    for (Case const& c : cases) {
        // A new child session for each case keeps the user of an earlier success from being taken
        // for the result of this one.
        StSessionInfo session(Request());
        EXPECT_EQ(OXAuthenticateToUser(session.Get(), c.name, c.password), c.code)
            << (c.name ? c.name : "(null)") << " / " << (c.password ? c.password : "(null)");
        EXPECT_EQ(session->GetOwnUser().fID != 0, c.code == 0) << "copied on success only";
        EXPECT_EQ(Request()->GetOwnUser().fID, 0u) << "never into the parent";
        EXPECT_EQ(Request()->GetResultCode(), 0) << "no result code";
    }

    StSessionInfo session(Request());
    ASSERT_EQ(OXAuthenticateToUser(session.Get(), "carol", "secret"), 0);
    OXUser const& user = session->GetOwnUser();
    EXPECT_EQ(user.fID, carol);
    EXPECT_EQ(user.fGroups, (std::vector<std::uint32_t>{staff, admins, 1})) << "by group name, ANYUSER last";
    // The flags run parallel to fGroups: staff is false, "zz admins" is true from its "Y" row, and
    // the added group 1 is false.
    EXPECT_EQ(user.fAdminFlags, (std::vector<bool>{false, true, false}));
}

TEST_F(OXAuthenticationTest, AnEmptyNameAsksTheDatabaseNothing) {
    long const before = StatementCount();
    EXPECT_EQ(OXAuthenticateToUser(Request(), "", "x"), -9956);
    EXPECT_EQ(StatementCount(), before);
}

TEST_F(OXAuthenticationTest, RequestSetUpTakesTheActionsUserAndResolvesItsDatabase) {
    Register("alpha", {"shop"});
    unsigned const erin = UserRow("erin", Digest("pw"));
    UserRow("frank", Digest("pw"), "N");

    Input()->SetUserName("erin");
    Input()->SetPassword("bad");
    Action(kActionSearch, "shop");
    // The second argument turns the password check on, the third the step that resolves the
    // database. The failed password ends the set-up before that third step.
    OXRequestSetup(Request(), true, true);
    EXPECT_EQ(Request()->GetResultCode(), -9963);
    EXPECT_EQ(ResultMessage(), "Invalid password") << "no message of its own";
    EXPECT_EQ(Request()->GetOwnUser().fID, 0u);
    EXPECT_EQ(SessionDatabaseRec(Request())->fID, 0u) << "the database step is skipped";

    // The code left by the failed call is cleared, otherwise the 0 expected below could not be
    // told from a set-up that reported nothing new.
    Request()->SetResultCode(0);
    OXRequestSetup(Request(), false, true);
    EXPECT_EQ(Request()->GetResultCode(), 0) << "without the password check any password does";
    EXPECT_EQ(Request()->GetOwnUser().fID, erin);
    EXPECT_STREQ(SessionDatabaseRec(Request())->fName.Data(), "shop");

    // The call before filled both the user and the database record. They are emptied by hand so
    // that the zero ids checked below show what this call did.
    Request()->GetOwnUser().Clear();
    *SessionDatabaseRec(Request()) = DatabaseRec();
    Input()->SetUserName("frank");
    Input()->SetPassword("pw");
    OXRequestSetup(Request(), true, true);
    EXPECT_EQ(Request()->GetResultCode(), -9961);
    EXPECT_EQ(ResultMessage(), "The specified user was valid, but has been disabled by the administrator.");
    EXPECT_EQ(SessionDatabaseRec(Request())->fID, 0u);

    Request()->SetResultCode(0);
    Request()->SetResultMessage(u"");
    Input()->SetUserName("nobody");
    // The direct check answers -9964 for the same unknown name, but set-up does not pass that code
    // on, unlike -9963 and -9961.
    OXRequestSetup(Request(), true, false);
    EXPECT_EQ(Request()->GetResultCode(), 0) << "an unknown name leaves no trace";
    EXPECT_EQ(Request()->GetOwnUser().fID, 0u);
}

TEST_F(OXAuthenticationTest, RequestSetUpWithoutANameOfItsOwnAuthenticatesNobody) {
    auto* input = static_cast<ScriptedInputParams*>(Input());
    // The name is offered only as a request parameter and not through SetUserName. Set-up must
    // neither use it nor ask for it, which the count of 0 shows.
    input->fAnswers[kParamUser] = "erin";
    OXRequestSetup(Request(), true, false);
    EXPECT_EQ(Request()->GetOwnUser().fID, 0u);
    EXPECT_EQ(input->Asked(kParamUser), 0);
}

// Every road a password check takes is slowed alike: wrong passwords of one user, through request
// set-up and through a module's switch of user, wait longer each time and are logged without the
// password; the right one still gets in after its wait and ends the delay.
TEST_F(OXAuthenticationTest, WrongPasswordsOfOneUserAreSlowedAndLogged) {
    using Clock = std::chrono::steady_clock;
    UserRow("grace", Digest("right-pw"));
    std::size_t const delayed = LoginThrottle::Shared().Size();  // other tests' users may have failures
    static_cast<ScriptedInputParams*>(Input())->fAnswers[kParamClientAddr] = "192.0.2.7";
    {
        // The lock is released before any password is checked: Collect takes the same mutex on
        // each log line, and a std::mutex locked twice by one thread would hang.
        std::lock_guard<std::mutex> hold(gLogLock);
        gLog.clear();  // only this test's lines are counted
    }
    osSetLogWriter(&Collect);
    Input()->SetUserName("grace");
    Input()->SetPassword("guess-one");
    std::vector<Clock::duration> took;
    for (char const* guess : {"guess-one", "guess-two", "guess-three"}) {
        Clock::time_point const start = Clock::now();
        Input()->SetPassword(guess);
        // Clearing the code each round makes sure that the -9963 seen afterwards was left by this
        // guess.
        Request()->SetResultCode(0);
        OXRequestSetup(Request(), true, false);
        EXPECT_EQ(Request()->GetResultCode(), -9963) << guess;
        took.push_back(Clock::now() - start);
    }
    Clock::time_point const start = Clock::now();
    StSessionInfo session(Request());
    // The capitals show that failures are counted per user and not per spelling: this fourth try
    // waits for the three made as "grace", and its log line also names "grace".
    EXPECT_EQ(OXAuthenticateToUser(session.Get(), "GRACE", "guess-four"), -9963);
    took.push_back(Clock::now() - start);
    // Each delay counts from the failure before it, which the check recorded a moment before this
    // test's clock was read again: a loaded machine leaves some milliseconds between the two.
    auto const slack = std::chrono::milliseconds(40);
    // The wait doubles with each failure: 250 ms after one, 500 after two, 1000 after three. With
    // the slack the limits are 210, 460 and 960 ms. took[0] has no lower limit, as no failure came
    // before it.
    EXPECT_GE(took[1], std::chrono::milliseconds(250) - slack);
    EXPECT_GE(took[2], std::chrono::milliseconds(500) - slack);
    EXPECT_GE(took[3], std::chrono::milliseconds(1000) - slack)
        << "the module's road counts the same failures";

    StSessionInfo right(Request());
    EXPECT_EQ(OXAuthenticateToUser(right.Get(), "grace", "right-pw"), 0) << "after its wait";
    EXPECT_EQ(LoginThrottle::Shared().Size(), delayed) << "the success ended the delay";
    osSetLogWriter(nullptr);

    // The writer is removed first, so no later line reaches gLog, and the lock is then held while
    // the lines are read.
    std::lock_guard<std::mutex> hold(gLogLock);
    int failures = 0;
    for (std::string const& line : gLog) {
        EXPECT_EQ(line.find("guess"), std::string::npos) << line;
        EXPECT_EQ(line.find("right-pw"), std::string::npos) << line;
        if (line.find("Wrong password for the user \"grace\"") != std::string::npos) {
            ++failures;
            EXPECT_NE(line.find("192.0.2.7"), std::string::npos) << line;
        }
    }
    // Three guesses went through request set-up and one through the direct call.
    EXPECT_EQ(failures, 4);
}

TEST_F(OXAuthenticationTest, IdentityQuestionsFollowTheEffectiveUser) {
    EXPECT_FALSE(OXIsAdministratorSession(Request()));
    EXPECT_FALSE(OXIsAnonymousSession(Request())) << "user id 0 is nobody";
    OXMakeAdminSession(Request());
    EXPECT_TRUE(OXIsAdministratorSession(Request()));
    EXPECT_FALSE(OXIsAnonymousSession(Request()));
    EXPECT_EQ(Request()->GetOwnUser().fID, 2u);
    // The child has user id 0, so its questions are answered by the parent's user. Once it gets an
    // id of its own below, its own groups count and the parent's administrator no longer shows
    // through.
    StSessionInfo child(Request());
    EXPECT_TRUE(OXIsAdministratorSession(child.Get())) << "through the parent";
    child->GetOwnUser().fID = 1;
    child->GetOwnUser().fGroups = {1};
    EXPECT_TRUE(OXIsAnonymousSession(child.Get()));
    EXPECT_FALSE(OXIsAdministratorSession(child.Get()));
}

}  // namespace
}  // namespace orvik::test

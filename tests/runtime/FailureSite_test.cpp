#include "runtime/FailureSite.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik {
namespace {

bool AsNew(FailureSite const& site) {
    return !site.noted && !site.stopped && !site.located && site.code == 0 && site.message.isEmpty() &&
           site.file.isEmpty() && site.line == 0 && site.position == 0;
}

// A request starts by forgetting the last one's failure: whatever was noted, and however often it
// is forgotten, the record reads as new, and the next failure is noted again.
TEST(FailureSiteTest, AForgottenFailureLeavesTheRecordAsNewAndTheNextOneIsNoted) {
    StSessionInfo root(nullptr);
    TExecState state(nullptr);
    state.session = root.Get();
    ForgetFailure();
    EXPECT_TRUE(AsNew(ThisThreadsFailure()));
    for (int code : {-4711, -9995}) {
        root->SetResultCode(code);
        root->SetResultMessage(u"went wrong with arguments: 1");
        NoteFailure(&state, code == -9995);
        FailureSite const& noted = ThisThreadsFailure();
        EXPECT_TRUE(noted.noted) << code;
        EXPECT_EQ(noted.stopped, code == -9995) << code;
        EXPECT_EQ(noted.code, code);
        EXPECT_EQ(noted.message, icu::UnicodeString(u"went wrong")) << code;
        for (int again = 0; again < 2; ++again) {
            ForgetFailure();
            EXPECT_TRUE(AsNew(ThisThreadsFailure())) << code << ", forgotten " << again + 1;
        }
    }
}

}  // namespace
}  // namespace orvik

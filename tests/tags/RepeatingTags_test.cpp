// Repeating fields of the request's current result, which the test puts on the request itself as
// an inline action would: the container runs once per repetition, the value tag follows it, and the
// counters are back as they were however the container ends.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "compiler/support/PageSite.h"
#include "records/ResultRow.h"
#include "records/WebOutputParams.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {
namespace {

// A one-row result is built by hand inside the request, and page texts then repeat over its
// fields. A repeating column holds one inner column per repetition, each with a single value, and
// the lists beside the row tell which fields repeat and how often. Every page runs on the same
// request, so after each one the test checks that the counters and the current field name are
// gone.
ResultColumn* Repeating(std::initializer_list<char16_t const*> texts) {
    auto* column = new ResultColumn;
    for (char16_t const* text : texts) {
        auto* repetition = new ResultColumn;
        repetition->AddValue(Variant::_NewUChars(text, -1));
        column->AddRepeat(repetition);
    }
    return column;
}

class RepeatingTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebOutputParams* result = fRequest.Session()->GetOutputParams(nullptr)->GetDBOutput();
        ResultRow& row = result->fRows.emplace_back();
        struct Field {
            char16_t const* name;
            ResultColumn* column;
        };
        // Name, repeat flag, repeat count and column are appended in one pass, so a field has the
        // same index in all four places. The field "plain" has no repetitions, which gives it a
        // count of 0 and a container whose body does not run.
        for (Field field : {Field{u"color", Repeating({u"red", u"green", u"blue"})},
                            Field{u"size", Repeating({u"S", u"M"})}, Field{u"plain", new ResultColumn}}) {
            result->AddFieldName(field.name);
            result->AddRepeats(field.column->GetNumRepeats() > 0);
            result->AddRepeatSize(field.column->GetNumRepeats());
            row.AddColumn(field.column);
        }
        result->fRecordIDs.push_back(1);
    }

    std::string Run(std::string const& page) {
        fRequest.ClearResult();
        test::EvalResult const r = fRequest.EvaluateText(page);
        std::string out = r.output;
        // Output from before a failure is kept in front of the error, so a body that fails after
        // its first letter reads "a => -7 stop".
        if (r.code != 0) out += " => " + std::to_string(r.code) + " " + r.message;
        return out;
    }

    test::PageSiteRoot fRoot;
    test::PageRequest fRequest{test::TagSite()};
};

TEST_F(RepeatingTest, RunsOncePerRepetitionWithItsCounters) {
    // The counters are arrays with one entry per open container: with size inside color, "(2),
    // (1)" means the second color and the first size. An explicit repeatindex takes the place of
    // the current repetition, so both passes over size print SM.
    struct Case {
        char const* page;
        char const* expected;
    } const cases[] = {
        {"[repeating: 'color'][repeating_valueitem]:[$__repeat_count__]:[$__loop_count__] [/repeating]",
         "red:array: (1):array: (1) green:array: (2):array: (2) blue:array: (3):array: (3) "},
        {"[repeating: 'COLOR'][repeating: 'size'][repeatingvalueitem][$__repeat_count__] [/repeating]|"
         "[repeating_valueitem]|[/repeating]",
         "Sarray: (1), (1) Marray: (1), (2) |red|Sarray: (2), (1) Marray: (2), (2) |green|"
         "Sarray: (3), (1) Marray: (3), (2) |blue|"},
        {"[repeating: 'size'][repeating_valueitem: -repeatindex = 0][repeating_valueitem: 'repeatindex' = 1]"
         "[repeating_valueitem: -repeatindex = 2]|[/repeating]",
         "SM|SM|"},
        {"[repeating: 'size'][/repeating][$__repeat_count__] [$__loop_count__]", "array array"},
        {"[repeating: 'nosuch']x[/repeating][repeating]y[/repeating][repeating: 'plain']z[/repeating]", ""},
        {"outside: [repeating_valueitem]|", "outside: |"},
        {"[repeating: 'size'][repeating_valueitem: -repeatindex = -1][/repeating]", " => -9956 osOutOfRange"},
        {"[repeating: 'color']a[fail: -7, 'stop']b[/repeating]", "a => -7 stop"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Run(c.page), c.expected) << c.page;
        for (char16_t const* stack : {u"__repeat_count__", u"__loop_count__"}) {
            FoundVar const counters = fRequest.Session()->FindVarDeep(icu::UnicodeString(stack));
            // A missing variable and an empty array both count as restored. The failing pages
            // matter most here, since the container is left by an error and not by its last
            // repetition.
            EXPECT_TRUE(!counters || counters->GetArray()->empty()) << c.page;
        }
        EXPECT_EQ(fRequest.Session()->FindVarDeep(icu::UnicodeString(u"__repeat_name__")), nullptr) << c.page;
    }
}

}  // namespace
}  // namespace orvik

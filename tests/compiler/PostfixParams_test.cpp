// An expression with a postfix member form compiles the same as the first parameter of every control
// structure and container tag as it does in parentheses, and as a statement of its own: the same output
// and the same result, or the same syntax error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/support/PageSite.h"
#include "foundation/osError.h"

namespace orvik {
namespace {

// `{}` stands for the parameter.
struct Structure {
    char const* page;
};

// Control structures, then every container tag of the built-in libraries.
constexpr Structure kStructures[] = {
    {"[loop: {}]x[/loop]"},
    {"[iterate: {}, local: 'x'][#x],[/iterate]"},
    {"[while: {}]w[loop_abort][/while]"},
    {"[if: {}]y[else]n[/if]"},
    {"[if: false][else if: {}]y[/if]"},
    {"[select: {}][case: 3]three[case]other[/select]"},
    {"[select: 3][case: {}]three[case]other[/select]"},
    {"[protect: {}]p[/protect]"},
    {"[protect][handle: {}]h[/handle]p[/protect]"},
    {"[fail_if: {}, -1, 'f']"},
    {"[return: {}]"},
    {"[var: 'v' = {}][$v]"},
    {"[define_tag: 't', -optional='p'][return: #p][/define_tag][t: {}]"},
    {"[File_Control: {}]b[/File_Control]"},
    {"[choice_list: {}]b[/choice_list]"},
    {"[database_names: {}]b[/database_names]"},
    {"[database_schemanames: {}]b[/database_schemanames]"},
    {"[database_tablenames: {}]b[/database_tablenames]"},
    {"[db_layoutnames: {}]b[/db_layoutnames]"},
    {"[db_names: {}]b[/db_names]"},
    {"[db_tablenames: {}]b[/db_tablenames]"},
    {"[directory_lister: {}]b[/directory_lister]"},
    {"[header: {}]b[/header]"},
    {"[html_comment: {}]b[/html_comment]"},
    {"[inline: {}]b[/inline]"},
    {"[log: {}]b[/log]"},
    {"[no_default_output: {}]b[/no_default_output]"},
    {"[orvik_comment: {}]b[/orvik_comment]"},
    {"[output_none: {}]b[/output_none]"},
    {"[portal: {}]b[/portal]"},
    {"[records: {}]b[/records]"},
    {"[referer: {}]b[/referer]"},
    {"[referrer: {}]b[/referrer]"},
    {"[repeating: {}]b[/repeating]"},
    {"[rows: {}]b[/rows]"},
    {"[search_args: {}]b[/search_args]"},
    {"[search_arguments: {}]b[/search_arguments]"},
    {"[semaphore: {}]b[/semaphore]"},
    {"[sort_args: {}]b[/sort_args]"},
    {"[sort_arguments: {}]b[/sort_arguments]"},
    {"[value_list: {}]b[/value_list]"},
    {"[with: {}]b[/with]"},
};

// On $a, the array 3, 1, 2: a cascade left open (the object itself), a member call with a list, a
// special member cascaded, a member of a member, and an '&' after a plain value (no cascade: an error).
constexpr char const* kForms[] = {
    "$a->sort&", "$a->join(',')", "$a->size&", "$a->insert(4)&", "$a->join(',')->size", "$a->get(1)", "$a&",
};

std::string Fill(std::string page, std::string const& param) {
    return page.replace(page.find("{}"), 2, param);
}

test::EvalResult RunPage(std::string const& page) {
    test::PageRequest request(test::TagSite());
    try {
        return request.EvaluateText("[var: 'a' = array(3, 1, 2)]" + page, "postfix.page");
    } catch (osException const& e) {
        return {-1, "", -1, std::string("exception: ") + e.Message()};
    } catch (std::exception const& e) {
        ADD_FAILURE() << "exception " << e.what() << ": " << page;
        return {-1, "", -1, "unknown exception"};
    } catch (...) {
        ADD_FAILURE() << "unknown exception: " << page;
        return {-1, "", -1, "unknown exception"};
    }
}

// Syntax errors name their place, which parentheses move: the first line of the message is compared.
std::string Outcome(test::EvalResult const& r) {
    std::string message = r.code != 0 ? r.message : "";
    if (r.code == -9951) message = message.substr(0, message.find("\r\n"));
    return r.output + " | " + std::to_string(r.code) + " " + message;
}

TEST(PostfixParams, CompileTheSameInEveryFirstParameterAsInParentheses) {
    test::PageSiteRoot site;
    for (Structure const& s : kStructures) {
        for (char const* form : kForms) {
            std::string const bare = Fill(s.page, form);
            std::string const grouped = Fill(s.page, std::string("(") + form + ")");
            test::EvalResult const a = RunPage(bare);
            test::EvalResult const b = RunPage(grouped);
            EXPECT_EQ(Outcome(a), Outcome(b)) << bare << "\n" << grouped;
            // The code the compiler makes never takes operands the stack does not hold.
            EXPECT_EQ(a.message.find("operands"), std::string::npos) << bare << ": " << a.message;
        }
    }
}

TEST(PostfixParams, EachFormGivesItsValue) {
    struct Case {
        char const* page;
        char const* outcome;
    } const cases[] = {
        {"[iterate: $a->sort&, local: 'x'][#x],[/iterate]", "1,2,3, | 0 "},
        {"[iterate: $a->insert(4)&insert(5)&, local: 'x'][#x],[/iterate]", "3,1,2,4,5, | 0 "},
        {"[loop: $a->join(',')->size]x[/loop]", "xxxxx | 0 "},
        {"[loop: $a->size&]x[/loop][$a->size&]", "array: (3), (1), (2) | 0 "},
        {"[$a->size&->size]", " | -9951 Expected: a tag name but got: \"->\"."},
        {"[$a->sort&][$a->sort&join(',')]", "array: (1), (2), (3)1,2,3 | 0 "},
        {"[$a->(get: 2)][$a->(join: '-')]", "13-1-2 | 0 "},
        {"[$a->sort& + 1]", " | -9951 Expected: a tag name but got: \"+\"."},
        {"[$a&]", " | -9951 Expected: end of tag but got: \"&\"."},
        {"[1 & 2]", " | -9951 Expected: end of tag but got: \"&\"."},
        {"[iterate: $a][/iterate]", " | -9951 Expected: a comma but got: \"\"."},
        {"[$a->\\\\join]", " | -9951 Expected: a tag name but got: \"\\\"."},
    };
    test::PageSiteRoot site;
    for (Case const& c : cases) EXPECT_EQ(Outcome(RunPage(c.page)), c.outcome) << c.page;
}

}  // namespace
}  // namespace orvik

// A failure inside the body of any container tag of the built-in libraries is a failure of the code
// around the call: a [protect] there handles it, and the page goes on after the [/protect] with no
// result code of the container's own. Every container tag, each in a setting where its body runs.
// The body's text so far stays shown where the tag shows its body, and hidden where it hides it.
#include <gtest/gtest.h>

#include <string>

#include "tags/support/DatabaseSite.h"

namespace orvik::test {
namespace {

// `{}` stands for the body that fails.
struct Row {
    char const* page;
    char const* transcript;
};

constexpr char kBody[] = "in[fail: -5, 'boom']out";

constexpr Row kRows[] = {
    {"[File_Control: -user='a']{}[/File_Control]", "in|handled -5 boom|after"},
    {"[choice_list: 'tags', -recordindex=1]{}[/choice_list]", "in|handled -5 boom|after"},
    {"[database_names]{}[/database_names]", "in|handled -5 boom|after"},
    {"[database_schemanames: $shop]{}[/database_schemanames]", "in|handled -5 boom|after"},
    {"[database_tablenames: 'site']{}[/database_tablenames]", "in|handled -5 boom|after"},
    {"[db_layoutnames: 'shop']{}[/db_layoutnames]", "in|handled -5 boom|after"},
    {"[db_names]{}[/db_names]", "in|handled -5 boom|after"},
    {"[db_tablenames: 'site']{}[/db_tablenames]", "in|handled -5 boom|after"},
    {"[directory_lister: '/database/']{}[/directory_lister]", "in|handled -5 boom|after"},
    {"[header]{}[/header]", "|handled -5 boom|after"},
    {"[html_comment]{}[/html_comment]", "<!--in|handled -5 boom|after"},
    {"[inline]{}[/inline]", "in|handled -5 boom|after"},
    {"[log]{}[/log]", "|handled -5 boom|after"},
    {"[no_default_output]{}[/no_default_output]", "|handled -5 boom|after"},
    {"[orvik_comment]{}[/orvik_comment]", "|handled -5 boom|after"},
    {"[output_none]{}[/output_none]", "|handled -5 boom|after"},
    {"[records]{}[/records]", "in|handled -5 boom|after"},
    {"[records][portal: 'Orders']{}[/portal][/records]", "in|handled -5 boom|after"},
    {"[referer]{}[/referer]", "<a href=\"http://referring.example/\">in|handled -5 boom|after"},
    {"[referrer]{}[/referrer]", "<a href=\"http://referring.example/\">in|handled -5 boom|after"},
    {"[records][repeating: 'sizes']{}[/repeating][/records]", "in|handled -5 boom|after"},
    {"[rows]{}[/rows]", "in|handled -5 boom|after"},
    {"[search_args]{}[/search_args]", "in|handled -5 boom|after"},
    {"[search_arguments]{}[/search_arguments]", "in|handled -5 boom|after"},
    {"[semaphore: 'failing-body']{}[/semaphore]", "in|handled -5 boom|after"},
    {"[sort_args]{}[/sort_args]", "in|handled -5 boom|after"},
    {"[sort_arguments]{}[/sort_arguments]", "in|handled -5 boom|after"},
    {"[records][value_list: 'tags']{}[/value_list][/records]", "in|handled -5 boom|after"},
    {"[with]{}[/with]", "in|handled -5 boom|after"},
};

// Within an action of a table with listed values, related records and repetitions, searched and
// sorted, so that the bodies of the tags of its results run too.
std::string PageOf(std::string row) {
    row.replace(row.find("{}"), 2, kBody);
    return "[inline: -database='orvik_internal', -sql=\"SELECT id FROM security_datasource_databases WHERE "
           "name='shop'\"][var: 'shop' = integer: (field: 'id')][/inline]"
           "[inline: -database='shop', -table='items', -search, 'name'='W', -sortfield='name']"
           "[protect]" +
           row + "[handle]|handled [error_code] [error_msg][/handle][/protect][/inline]|after";
}

TEST(ContainerBodyFailures, AProtectAroundTheCallHandlesTheBodysFailure) {
    PageSiteRoot root;
    root.Write("database/listed.txt", "x");
    PageSiteRoot::SetReferer("http://referring.example/");
    for (Row const& row : kRows) {
        DatabaseRequest request(SiteUser::kAdministrator);
        EXPECT_EQ(request.Run(PageOf(row.page)), row.transcript) << row.page;
    }
    PageSiteRoot::SetReferer("");
}

}  // namespace
}  // namespace orvik::test

// The link rewriting of visitor sessions, one pass at a time: where the parameter goes, and what is
// left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tags/session/SessionOutputFilter.h"

namespace orvik {
namespace {

using session_links::LinkParameter;
using session_links::RewriteLinks;

TEST(SessionLinks, TheParameterGoesAfterEachLinkValue) {
    std::string const p = LinkParameter("s", "ID");
    EXPECT_EQ(p, "-session=s:ID");
    EXPECT_EQ(LinkParameter("a b&c:d", "ID"), "-session=a%20b%26c%3ad:ID");
    struct Case {
        char const* tag;
        char const* attribute;
        char const* body;
        char const* rewritten;
    } const cases[] = {
        {"a", "href", R"(<a href="page">)", R"(<a href="page?-session=s:ID">)"},
        {"a", "href", R"(<a href="page?a=1">)", R"(<a href="page?a=1&amp;-session=s:ID">)"},
        {"a", "href", R"(<a href="page?">)", R"(<a href="page?-session=s:ID">)"},
        {"a", "href", R"(<a href="page#top">)", R"(<a href="page?-session=s:ID#top">)"},
        {"a", "href", R"(<A HREF = page>x</A>)", R"(<A HREF = page?-session=s:ID>x</A>)"},
        {"a", "href", "<a href=page other>", "<a href=page?-session=s:ID other>"},
        {"a", "href", R"(<a title="x" href="p">)", R"(<a title="x" href="p?-session=s:ID">)"},
        // Only double quotes quote: a single quote is part of the value.
        {"a", "href", "<a href='p'>", "<a href='p'?-session=s:ID>"},
        // Comments and text areas are left alone; the links after them are not.
        {"a", "href", R"(<!-- <a href="c"> --><a href="d">)",
         R"(<!-- <a href="c"> --><a href="d?-session=s:ID">)"},
        {"a", "href", R"(<textarea><a href="t"></textarea ><a href="u">)",
         R"(<textarea><a href="t"></textarea ><a href="u?-session=s:ID">)"},
        // A tag name that begins with the listed one matches too; the attribute must be there.
        {"a", "href", R"(<area href="m"><abbr title="x">)",
         R"(<area href="m?-session=s:ID"><abbr title="x">)"},
        {"form", "action", R"(<form method="post" action="/go">)",
         R"(<form method="post" action="/go?-session=s:ID">)"},
        // Any tag for an attribute alone.
        {"", "src", R"(<img src="i.png"><script src="j.js">)",
         R"(<img src="i.png?-session=s:ID"><script src="j.js?-session=s:ID">)"},
        // Unfinished text: an open comment, a value that runs to the end, a tag without its ">".
        {"a", "href", R"(<!-- <a href="c">)", R"(<!-- <a href="c">)"},
        {"a", "href", R"(<a href="p)", R"(<a href="p)"},
        {"a", "href", R"(<a href="p")", R"(<a href="p")"},
        {"a", "href", R"(<a href)", R"(<a href)"},
        {"a", "href", "no links", "no links"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(RewriteLinks(c.body, p, c.tag, c.attribute, {}), c.rewritten) << c.body;
}

TEST(SessionLinks, IgnoredPrefixesAndEveryLinkOfALongBody) {
    std::string const p = LinkParameter("s", "ID");
    std::vector<std::string> const ignored = {"HTTP://", "mailto:"};
    EXPECT_EQ(
        RewriteLinks(R"(<a href="http://x/"><a href="mailto:me"><a href="local">)", p, "a", "href", ignored),
        R"(<a href="http://x/"><a href="mailto:me"><a href="local?-session=s:ID">)");
    EXPECT_EQ(RewriteLinks(R"(<a href="x">)", p, "a", "href", {""}), R"(<a href="x">)");

    std::string body, want;
    for (int i = 0; i < 20000; ++i) {
        body += "<textarea><p><a href=\"" + std::to_string(i) + "\">";
        want += "<textarea><p><a href=\"" + std::to_string(i) + "?-session=s:ID\">";
    }
    EXPECT_EQ(RewriteLinks(body, p, "a", "href", {}), want);
}

}  // namespace
}  // namespace orvik

// Tags found in the site's tag map by a call site that remembers what it found: a site tag replaced,
// removed or defined again is seen by the next call, from the same call site and on every thread, a
// page's own definition of a built-in's name wins over the built-in, and request threads calling
// tags while another thread changes the site's tags each get a tag that is valid for the whole call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compiler/support/PageSite.h"
#include "foundation/osThread.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

using namespace orvik;

namespace {

test::EvalResult RunText(std::string const& page) {
    test::PageRequest request(test::TagSite());
    return request.EvaluateText(page);
}

// Definitions a page stores into the site's tag map, and removes from it.
std::string SiteDefinition(std::string const& name, std::string const& answer) {
    return "[define_tag: 'def_" + answer + "'][return: '" + answer + "'][/define_tag][tags->insert('" + name +
           "' = $__tags__->find('def_" + answer + "'))]";
}
std::string SiteRemoval(std::string const& name) {
    return "[tags->remove('" + name + "')]";
}

// `readers` request threads run the page text `page` over and over while this thread makes the 60
// changes `change(i)`; answers the outputs `fits` refused (each a look-up that met a tag no longer there
// shows as one).
template <class Fits, class Change>
std::vector<std::string> OutputsWhileChanging(int readers, std::string const& page, Fits fits,
                                              Change change) {
    std::atomic<bool> done{false};
    std::vector<std::vector<std::string>> wrong(static_cast<std::size_t>(readers));
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t)
        threads.emplace_back([&, t] {
            osThreadRegistration registered;
            while (!done.load(std::memory_order_acquire)) {
                std::string const out = RunText(page).output;
                if (!fits(out)) wrong[static_cast<std::size_t>(t)].push_back(out);
            }
        });
    for (int i = 0; i < 60; ++i) change(i);
    done.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
    std::vector<std::string> all;
    for (auto const& w : wrong) all.insert(all.end(), w.begin(), w.end());
    return all;
}

TEST(SiteTagLookup, OneCallSiteSeesEveryChange) {
    test::PageSiteRoot root;
    struct Case {
        char const* what;
        std::string page;
        char const* output;
    } const cases[] = {
        // Found after the page's own tags (storing a definition gives the page some); the built-in
        // from a page without any, until it defines one.
        {"site tag replaced, removed, defined again",
         "[loop: 5][if: loop_count == 1]" + SiteDefinition("st_a", "one") + "[/if][if: loop_count == 2]" +
             SiteDefinition("st_a", "two") + "[/if][if: loop_count == 3]" + SiteRemoval("st_a") +
             "[/if][if: loop_count == 4]" + SiteDefinition("st_a", "four") +
             "[/if][protect][st_a][/protect]:[/loop]",
         "one:two::four:four:"},
        {"own definition over the site's",
         SiteDefinition("st_b", "site") + "[loop: 3][if: loop_count == 2][define_tag: 'st_b', "
                                          "-priority='replace'][return: 'own'][/define_tag][/if]"
                                          "[st_b]:[/loop]",
         "site:own:own:"},
        {"own definition of a built-in's name",
         "[loop: 3][if: loop_count == 2][define_tag: 'math_abs', -priority='replace'][return: 'mine']"
         "[/define_tag][/if][math_abs: -3]:[/loop]",
         "3:mine:mine:"},
    };
    for (Case const& c : cases) {
        test::EvalResult const r = RunText(c.page);
        EXPECT_EQ(r.output, c.output) << c.what << ": " << r.message;
        EXPECT_EQ(r.rc, 0) << c.what;
    }
    // The site's tags outlive the page that stored them; the page's own ones do not, and the built-in
    // is the built-in again.
    EXPECT_EQ(RunText("[st_b]/[st_a]/[math_abs: -3]").output, "site/four/3");
    RunText(SiteRemoval("st_a") + SiteRemoval("st_b"));
    EXPECT_EQ(RunText("[protect][st_a]found[/protect]-[protect][st_b]found[/protect]").output, "-");
}

TEST(SiteTagLookup, RequestThreadsWhileTheSiteTagsChange) {
    test::PageSiteRoot root;
    // Each pass calls both tags ten times from one call site each.
    // One page file for every reader, compiled before the site's tags change (compiling looks tags up
    // too): each pass calls both tags ten times from one call site each.
    root.Write("st_reader.orvik", "[loop: 10][math_abs: -2][protect][st_live][/protect],[/loop]");
    std::string const reader = "/st_reader.orvik";
    constexpr int kReaders = 8;
    constexpr int kChanges = 60;
    // The site (and its database) is made on this thread, before the readers start.
    ASSERT_EQ(RunText(SiteDefinition("st_live", "a")).rc, 0);
    ASSERT_EQ(test::PageRequest(test::TagSite()).Evaluate(reader.c_str()).output.substr(0, 3), "2a,");
    std::atomic<bool> done{false};
    std::vector<std::string> wrong[kReaders];
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t)
        threads.emplace_back([&, t] {
            osThreadRegistration registered;
            // `allowed`: the answers st_live may give, a space for none (no such tag).
            auto pass = [&](std::string const& allowed) {
                test::PageRequest request(test::TagSite());
                test::EvalResult const r = request.Evaluate(reader.c_str());
                std::string const& out = r.output;
                std::size_t at = 0;
                for (int i = 0; i < 10; ++i) {
                    std::size_t const comma = out.find(',', at);
                    std::string const token = comma == std::string::npos ? "" : out.substr(at, comma - at);
                    char const answer = token.size() == 2 ? token[1] : ' ';
                    if (token.empty() || token[0] != '2' || token.size() > 2 ||
                        allowed.find(answer) == std::string::npos) {
                        wrong[t].push_back(out + " " + r.message);
                        return;
                    }
                    at = comma + 1;
                }
            };
            while (!done.load(std::memory_order_acquire)) pass("abc ");
            // The last change, made before `done`, is what every thread's next call finds.
            pass("c");
        });
    // The site's tags change on this thread while the readers run.
    for (int i = 0; i < kChanges; ++i) {
        switch (i % 3) {
            case 0:
                RunText(SiteDefinition("st_live", "a"));
                break;
            case 1:
                RunText(SiteDefinition("st_live", "b"));
                break;
            default:
                RunText(SiteRemoval("st_live"));
        }
    }
    RunText(SiteDefinition("st_live", "c"));
    done.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();
    for (auto const& w : wrong) EXPECT_TRUE(w.empty()) << w.front();
    RunText(SiteRemoval("st_live"));
}

// Compiling a page asks whether each tag it names opens a container: pages compiled on request threads
// while another thread defines and removes that site tag each read a tag that is still there.
TEST(SiteTagLookup, PagesCompiledWhileTheSiteTagsChange) {
    test::PageSiteRoot root;
    constexpr int kCompilers = 4;
    ASSERT_EQ(RunText(SiteDefinition("st_compiled", "a")).rc, 0);
    std::vector<std::string> const wrong = OutputsWhileChanging(
        kCompilers, "[protect][st_compiled][/protect],",
        [](std::string const& out) { return out == "a," || out == "b," || out == ","; },
        [](int i) {
            RunText(i % 3 == 2 ? SiteRemoval("st_compiled")
                               : SiteDefinition("st_compiled", i % 3 ? "b" : "a"));
        });
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    RunText(SiteRemoval("st_compiled"));
}

// The tags that read a tag they find by name (the parent types of a new type, the parts of an instance,
// orvik_tagexists and orvik_tagmodulename) while another thread replaces and removes that site tag:
// each reads a tag that is still there.
TEST(SiteTagLookup, TagsThatReadASiteTagWhileItChanges) {
    test::PageSiteRoot root;
    constexpr int kReaders = 4;
    auto define = [](char const* part) {
        return std::string("[define_type: 'deft_") + part + "'][local: 'part' = '" + part +
               "'][/define_type][tags->insert('st_base' = $__tags__->find('deft_" + part + "'))]";
    };
    ASSERT_EQ(RunText(define("a")).rc, 0);
    std::string const reader =
        "[protect][define_type: 'st_child', 'st_base'][/define_type][var: 'made' = st_child]made[/protect]|"
        "[orvik_tagexists: 'st_base']|[orvik_tagmodulename: 'st_base'],";
    std::regex const answers("(made)?\\|(true|false)\\|(CUSTOM)?,");
    // Each look-up finds the tag or not, as the other thread has left it then.
    std::vector<std::string> const wrong = OutputsWhileChanging(
        kReaders, reader, [&](std::string const& out) { return std::regex_match(out, answers); },
        [&](int i) { RunText(i % 3 == 2 ? SiteRemoval("st_base") : define(i % 3 ? "b" : "a")); });
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(RunText(define("c") + reader).output, "made|true|CUSTOM,");
    RunText(SiteRemoval("st_base"));
}

}  // namespace

// A loop of map literals whose passes run only fused steps knows, for those passes, that the built-in
// map may run under the name: a refresh of the tag's rights on another thread (a new value under the
// name, put there under the site's lock as the registry puts it) is seen from the next pass on, which
// the refusal ends.
TEST(SiteTagLookup, MapLiteralsInALoopSeeTheMapTagRefusedByAnotherThread) {
    test::PageSiteRoot root;
    root.Write("st_maps.orvik",
               "[local: 'm' = map('k' = 0)][loop: 50000000][#m = map('k' = loop_count)][/loop][#m->size]");
    ASSERT_EQ(RunText("[map('k' = 1)->size]").output, "1");
    SessionInfo* const site = test::TagSite();
    auto* tags = site->GetTagRegistry()->GetMap();
    auto const it = tags->find(icu::UnicodeString(u"map"));
    ASSERT_NE(it, tags->end());
    ASSERT_NE(it->second.Get()->GetCode()->securityId, 0u);
    // As the registry stores a tag's new rights: a copy takes the entry's place under the site's lock,
    // and the value a page may be reading stays as it was.
    auto const enable = [&](bool on) {
        var_ref_t_ former;
        StSessionWriteLock hold(site);
        var_ref_t_& entry = (*tags)[icu::UnicodeString(u"map")];
        var_ref_t_ fresh(Variant::_New());
        fresh->OpAssign(nullptr, *entry.Get());
        fresh->flags.fetch_or(entry.Get()->flags.load());
        fresh->GetCode()->enabled = on;
        former = entry;
        entry = fresh;
    };
    std::atomic<bool> started{false};
    test::EvalResult looped;
    std::thread reader([&] {
        osThreadRegistration registered;
        test::PageRequest request(test::TagSite());
        started.store(true, std::memory_order_release);
        looped = request.Evaluate("/st_maps.orvik");
    });
    // Long enough for the reader's first passes, which check the right as every call does, to be over
    // (a slow build's too): the loop's passes run for seconds.
    while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    enable(false);
    reader.join();
    enable(true);
    EXPECT_NE(looped.rc, 0) << looped.output;
    EXPECT_EQ(RunText("[map('k' = 1)->size]").output, "1");
}

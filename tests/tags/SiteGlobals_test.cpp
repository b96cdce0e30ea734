// The site's shared variables from many requests at once: every road to them (globals and its members,
// the interpreter's member shortcuts, a page variable found among the site's, the site's tag map)
// works under the site session's lock, and what a request reads stays its own while others replace it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/osError.h"
#include "foundation/osThread.h"
#include "runtime/SessionInfo.h"
#include "tags/support/CallTag.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {
namespace {

constexpr int kThreads = 16;
constexpr int kPasses = 100;

// Runs `pass(t, request)` `passes` times on each of kThreads threads at once, each time with a new
// request on the tag site; `pass` answers what went wrong, or nothing. Expects nothing wrong.
template <class Pass>
void FromEveryThread(int passes, Pass const& pass) {
    std::vector<std::string> wrong[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            osThreadRegistration registered;
            for (int i = 0; i < passes; ++i) {
                test::PageRequest request(test::TagSite());
                std::string const w = pass(t, request);
                if (!w.empty()) wrong[t].push_back(w);
            }
        });
    for (std::thread& thread : threads) thread.join();
    for (auto const& w : wrong) EXPECT_TRUE(w.empty()) << w.front();
}

// The counter of the page, a text that grows, a page variable read from the site's and a walk
// over the whole map, all on one site at once.
constexpr char const kUnlocked[] =
    "[if: !(globals->find('sg_hits'))][globals->insert('sg_hits' = 0)][/if]"
    "[globals->insert('sg_hits' = integer: (globals->find('sg_hits')) + 1)]"
    "hits=[globals->find('sg_hits')]"
    "[globals->insert('sg_text' = 'v' + (globals->find('sg_hits')))]"
    "[var: 't' = (globals->find('sg_text'))][$t->size > 0]"
    "[$sg_read][$sg_read += 'x']"
    "[globals->get(1)->first->size > 0][globals->keys->size > 0][globals->values->size > 0]"
    "[iterate: globals, local: 'e'][/iterate]"
    "[var: 'copy' = globals][$copy->size > 0]"
    "[if: (globals->find('sg_gone'))][globals->remove('sg_gone')][else][globals->insert('sg_gone')][/if]"
    "[tags->find('output') != null]"
    "[define_tag: 'sg_rpc', -rpc]x[/define_tag][globals->find('__RPC__')->size > 0]";

constexpr char const kLocked[] =
    "[semaphore: 'sg_locked'][if: !(globals->find('sg_locked'))][globals->insert('sg_locked' = 0)][/if]"
    "[globals->insert('sg_locked' = integer: (globals->find('sg_locked')) + 1)][/semaphore]";

// Takes away, as it goes out of scope, the site variables the page above makes (and its rpc tag), so a
// later test of the process counts from nothing.
class TakesAwayWhatThePageMade {
public:
    TakesAwayWhatThePageMade() {
        StSessionWriteLock hold(test::TagSite());
        fHadRpcMap = Variables().find(u"__RPC__") != Variables().end();
    }
    ~TakesAwayWhatThePageMade() {
        StSessionWriteLock hold(test::TagSite());
        for (char16_t const* name : {u"sg_read", u"sg_hits", u"sg_text", u"sg_gone", u"sg_locked"})
            Variables().erase(name);
        auto rpc = Variables().find(u"__RPC__");
        if (rpc == Variables().end()) return;
        if (!fHadRpcMap) {
            Variables().erase(rpc);
        } else if (Variant* map = rpc->second.Get() ? rpc->second.Get()->GetReferenceDeep() : nullptr;
                   map && map->GetMap()) {
            map->GetMap()->erase(u"sg_rpc");
        }
    }
    TakesAwayWhatThePageMade(TakesAwayWhatThePageMade const&) = delete;
    TakesAwayWhatThePageMade& operator=(TakesAwayWhatThePageMade const&) = delete;

private:
    static var_hash_map_t_& Variables() { return *test::TagSite()->GetVariables()->GetMap(); }
    bool fHadRpcMap = false;
};

TEST(SiteGlobals, OnePageFromSixteenThreadsAtOnce) {
    test::PageSiteRoot root;
    TakesAwayWhatThePageMade cleanup;
    {
        test::PageRequest setup(test::TagSite());
        ASSERT_EQ(setup.EvaluateText("[globals->insert('sg_read' = 'site')]").code, 0);
    }
    FromEveryThread(kPasses, [](int, test::PageRequest& request) {
        std::string wrong;
        test::EvalResult const r = request.EvaluateText(kUnlocked);
        if (r.rc != 0 || r.code != 0 || r.output.rfind("hits=", 0) != 0 ||
            r.output.find("truesitetruetruetruetruetrue") == std::string::npos ||
            r.output.substr(r.output.size() - 8) != "truetrue")
            wrong = r.output + " " + r.message;
        test::EvalResult const locked = request.EvaluateText(kLocked);
        if (locked.rc != 0 || locked.code != 0) wrong += locked.message;
        return wrong;
    });

    test::PageRequest after(test::TagSite());
    // Updates without a lock may be lost, never made up; under the semaphore none is lost.
    int const hits = std::stoi(after.EvaluateText("[globals->find('sg_hits')]").output);
    EXPECT_GT(hits, 0);
    EXPECT_LE(hits, kThreads * kPasses);
    EXPECT_EQ(after.EvaluateText("[globals->find('sg_locked')]").output, std::to_string(kThreads * kPasses));
    // The page's own += went to its copy: the site's text is as the set-up left it.
    EXPECT_EQ(after.EvaluateText("[$sg_read]").output, "site");
}

// Nested arrays in the site's variables, read in place by every thread while each stores copies of
// its own arrays there and changes its own afterwards: a stored value keeps no block shared with the
// request's arrays (the readers of a shared block would each replace it under the others).
TEST(SiteGlobals, NestedArraysAreReadInPlaceWhileOthersStoreThem) {
    test::PageSiteRoot root;
    {
        test::PageRequest setup(test::TagSite());
        ASSERT_EQ(setup
                      .EvaluateText("[globals->insert('sg_nest' = (: (: (: 1))))]"
                                    "[globals->insert('sg_wrap' = (: (: (: (: 1, 2)))))]")
                      .code,
                  0);
    }
    // The copies found count the stored blocks as shared; an entry's pair reads the value in place.
    constexpr char const kPage[] =
        "[var: 'n' = (globals->find('sg_nest'))][$n->get(1)->get(1)->insert(2)]"
        "[globals->find('sg_nest')->get(1)->get(1)->size]"
        "[var: 'w' = (: $n)][globals->insert('sg_wrap' = $w)][$w->get(1)->get(1)->get(1)->insert(3)]"
        "[var: 's' = (array)][var: 'c' = (array)][loop: 10][$c->insert(globals->find('sg_wrap'))]"
        "[iterate: globals, local: 'e'][if: #e->first == 'sg_wrap']"
        "[$s->insert(#e->second->get(1)->get(1)->get(1)->size)][/if][/iterate][/loop]"
        " [$s->find(2)->size] [$w->get(1)->get(1)->get(1)->size]";
    FromEveryThread(kPasses / 2, [&](int, test::PageRequest& request) {
        test::EvalResult const r = request.EvaluateText(kPage);
        return r.rc != 0 || r.code != 0 || r.output != "1 10 3" ? r.output + " " + r.message : std::string();
    });
}

// Testing the site's variables for truth while other requests add and remove entries: the site's own
// entries keep the map from ever being empty, and its count is read under the map's guard.
TEST(SiteGlobals, TruthOfTheSiteVariablesWhileOthersChangeThem) {
    test::PageSiteRoot root;
    constexpr char const kTests[] = "[loop: 50][if: globals]t[else]f[/if][globals == true][!globals][/loop]";
    constexpr char const kChanges[] =
        "[loop: 50][globals->insert('sg_flip' = 1)][globals->remove('sg_flip')][/loop]";
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "ttruefalse";
    FromEveryThread(kPasses / 10, [&](int t, test::PageRequest& request) {
        test::EvalResult const r = request.EvaluateText(t % 2 ? kTests : kChanges);
        return r.rc != 0 || r.code != 0 || r.output != (t % 2 ? expected : std::string())
                   ? r.output + " " + r.message
                   : std::string();
    });
}

TEST(SiteGlobals, WhatARequestReadsIsItsOwn) {
    test::PageSiteRoot root;
    test::PageRequest request(test::TagSite());
    struct Case {
        char const* page;
        char const* shown;
    } const cases[] = {
        // A value found is a copy: changing it leaves the site's alone; insert replaces.
        {"[globals->insert('sg_list' = array(1, 2))][var: 'l' = (globals->find('sg_list'))]"
         "[$l->insert(3)][$l->size]/[globals->find('sg_list')->size]",
         "3/2"},
        {"[globals->insert('sg_list' = array(7))][globals->find('sg_list')->get(1)]", "7"},
        {"[globals->insert('sg_m' = 1)][globals->remove('sg_m')][globals->find('sg_m') == null]", "true"},
        {"[globals->insert('sg_k')][globals->find('sg_k')->type]", "null"},
        {"[globals->insert('sg_p' = 5)][globals->get(1)->type]", "pair"},
        // The interpreter's insert shortcut with several pairs.
        {"[globals->insert('sg_a' = 1, 'sg_b' = 2)][globals->find('sg_a') + globals->find('sg_b')]", "3"},
    };
    for (Case const& c : cases) {
        request.ClearResult();
        test::EvalResult const r = request.EvaluateText(c.page);
        EXPECT_EQ(r.output, c.shown) << c.page;
        EXPECT_EQ(r.code, 0) << c.page << " " << r.message;
    }
    // Entries the server owns (frozen, as start-up leaves the site's id) can be neither replaced nor
    // removed, and the map itself changes only entry by entry.
    SessionInfo* site = test::TagSite();
    {
        StSessionWriteLock hold(site);
        Variant* owned = (*site->GetVariables()->GetMap())[u"sg_owned"].AssureVar(nullptr);
        owned->SetInt64(41);
        owned->flags.fetch_or(kVarFrozenValue);
    }
    for (char const* page : {"[globals->insert('sg_owned' = 7)]", "[globals->remove('sg_owned')]",
                             "[globals = 5]", "[globals = map('a' = 1)]", "[globals += 'x']"}) {
        request.ClearResult();
        test::EvalResult const r = request.EvaluateText(page);
        EXPECT_EQ(r.code, kErrFrozen) << page << " " << r.output;
        EXPECT_EQ(request.EvaluateText("[globals->find('sg_owned')][globals->size > 3]").output, "41true")
            << page;
    }
}

}  // namespace
}  // namespace orvik

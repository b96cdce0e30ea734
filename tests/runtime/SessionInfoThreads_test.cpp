// Many request threads below one site session, reading its variables and tags while a few writers
// change them and the shutdown path walks the site's children; a site tag found while another thread
// replaces it stays valid for as long as the finder holds it.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/OPOutputEncoding.h"
#include "runtime/SessionInfo.h"
#include "value/SharedMap.h"
#include "value/Variant.h"

namespace orvik {
namespace {

using icu::UnicodeString;

constexpr int kSite = 41;
constexpr int kReaders = 12;
constexpr int kRequestsPerReader = 40;
constexpr int kWrites = 200;

void FillSite(SessionInfo* site) {
    StSessionWriteLock hold(site);
    (*site->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(kSite);
    for (int i = 0; i < 20; ++i) {
        UnicodeString name = UnicodeString(u"tag_") + UnicodeString(std::to_string(i).c_str(), -1, US_INV);
        (*site->GetTagRegistry()->GetMap())[name].AssureVar(nullptr)->SetInt64(i);
    }
}

// One request: a thread root below the site, an inline child, lookups through the chain, results.
void RunRequest(int serial, std::atomic<int>& failures) {
    TExecState state(nullptr);
    StSessionInfo root(SessionInfo::GetSiteSession(kSite));
    root->SetToRoot();
    state.session = root.Get();
    StSessionInfo child(root.Get());

    FoundVar const siteId = child->FindVarDeep(u"__SITE_ID__");
    if (!siteId || siteId->GetInt64() != kSite) failures++;
    if (child->FindSubstitutionTagDeep(u"TAG_7").IsEmpty()) failures++;
    if (SessionInfo::GetSiteSession(-1) != SessionInfo::GetSiteSession(kSite)) failures++;
    child->FindVarDeep(u"written_by_tags");  // may or may not exist yet
    if (child->FindCommandTagDeep(CharBuffer("-missing", -1))) failures++;

    (*child->GetVariables()->GetMap())[u"local"].AssureVar(nullptr)->SetInt64(serial);
    child->SetResultCode(-serial);
    child->GetHTMLReply()->append(u"out");
    if (root->GetResultCode() != -serial) failures++;
    if (child->FindVarDeep(u"local")->GetInt64() != serial) failures++;
    root->ResetPrivateVars();
    root->Reset();
    state.session = nullptr;
}

TEST(SessionInfoThreads, RequestsBelowOneSiteSession) {
    SessionInfo* site = SessionInfo::GetSiteSession(kSite);
    FillSite(site);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};

    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRequestsPerReader; ++i) RunRequest(t * 1000 + i + 1, failures);
        });
    // A tag writing site variables while requests read them.
    std::thread writer([site] {
        TExecState state(nullptr);
        for (int i = 0; i < kWrites; ++i) {
            UnicodeString name =
                UnicodeString(u"global_") + UnicodeString(std::to_string(i % 17).c_str(), -1, US_INV);
            var_ref_t_ released;
            {
                StSessionWriteLock hold(site);
                var_hash_map_t_* vars = site->GetVariables()->GetMap();
                (*vars)[u"written_by_tags"].AssureVar(&state);
                if (i % 3 == 0) {
                    auto it = vars->find(name);
                    if (it != vars->end()) {
                        released = it->second;  // released after the lock is let go
                        vars->erase(it, &state);
                    }
                } else {
                    (*vars)[name].AssureVar(&state);
                }
            }
            released.Remove(&state);
        }
    });
    // The shutdown path: walks the site's children under the child lock and reads their roots.
    std::thread walker([site, &done] {
        while (!done.load()) {
            osCriticalSectionGuard hold(site->GetChildLock());
            for (SessionInfo* child : site->GetChildren()) (void)child->IsThreadRoot();
        }
    });
    for (auto& t : threads) t.join();
    writer.join();
    done = true;
    walker.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(site->GetChildren().empty());
}

// Puts `fresh` under `name` in one of the site's maps, as the tags that change a site's map do: the
// entry changes under the site's lock and what it displaced is let go outside it.
void ReplaceEntry(SessionInfo* site, Variant* map, UnicodeString const& name, var_ref_t_ const& fresh) {
    var_ref_t_ former;
    {
        StSessionWriteLock hold(site);
        var_ref_t_& entry = (*map->GetMap())[name];
        former = entry;
        entry = fresh;
    }
    former.Remove(nullptr);
}

// Two readers, each a request below the site, look `lookups` times while a writer replaces the entry
// with serial after serial; `read(reader, child)` answers whether reader 0 or 1 found a whole value
// (child: the request's child session). Answers the reads that did not.
template <class Replace, class Read>
int WrongReadsWhileReplaced(SessionInfo* site, Replace replace, Read read) {
    constexpr int kLookups = 20000;
    replace(0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([site, r, &read, &done, &wrong] {
            TExecState state(nullptr);
            StSessionInfo root(site);
            root->SetToRoot();
            state.session = root.Get();
            StSessionInfo child(root.Get());
            for (int i = 0; i < kLookups && !done.load(std::memory_order_relaxed); ++i)
                if (!read(r, child.Get())) wrong++;
            state.session = nullptr;
        });
    std::thread writer([&replace, &done] {
        for (std::int64_t serial = 1; !done.load(std::memory_order_relaxed); ++serial) replace(serial);
    });
    for (auto& t : readers) t.join();
    done = true;
    writer.join();
    return wrong.load();
}

TEST(SessionInfoThreads, SiteTagFoundWhileAnotherThreadReplacesIt) {
    SessionInfo* site = SessionInfo::GetSiteSession(43);
    UnicodeString const name(u"replaced_tag");
    auto replace = [site, &name](std::int64_t serial) {
        var_ref_t_ fresh(Variant::_New());
        fresh->SetInt64(serial);
        ReplaceEntry(site, site->GetTagRegistry(), name, fresh);
    };
    // One reader asks the site itself, one a request's child session below it.
    auto read = [site, &name](int reader, SessionInfo const* child) {
        SessionInfo const* asker = reader ? child : site;
        var_ref_t_ const held = asker->FindSubstitutionTagDeep(name);
        Variant const* tag = held.Get();
        return tag && tag->type == kIntegerType && tag->GetInt64() >= 0;
    };
    EXPECT_EQ(WrongReadsWhileReplaced(site, replace, read), 0);
    StSessionWriteLock hold(site);
    site->GetTagRegistry()->GetMap()->erase(name, nullptr);
}

// A variable a request finds among its site's, which other requests replace meanwhile, stays valid
// for as long as the finder holds its answer.
TEST(SessionInfoThreads, SiteVariableFoundWhileAnotherThreadReplacesIt) {
    SessionInfo* site = SessionInfo::GetSiteSession(44);
    UnicodeString const name(u"replaced_variable");
    auto replace = [site, &name](std::int64_t serial) {
        var_ref_t_ fresh(Variant::_NewUChars(u"a text long enough to live in a block of its own", -1));
        fresh->GetStringT(nullptr)->append(UnicodeString(std::to_string(serial).c_str(), -1, US_INV));
        ReplaceEntry(site, site->GetVariables(), name, fresh);
    };
    auto read = [&name](int, SessionInfo* child) {
        FoundVar const found = child->FindVarDeep(name);
        Variant* value = found.Get();
        return value && value->GetStringT(nullptr)->startsWith(u"a text long enough");
    };
    EXPECT_EQ(WrongReadsWhileReplaced(site, replace, read), 0);
    StSessionWriteLock hold(site);
    site->GetVariables()->GetMap()->erase(name, nullptr);
}

// A name the server keeps a key for (looked up without the site's lock while no shared map has
// changed), read by requests while another thread sets and removes it in the site's variables: each
// read sees one of the values or none, and once the writer stops, every reader sees what it left, even
// a reader whose last reads found the name missing.
var_hash_key_t_ const kKeptName(u"__kept_site_name__", var_hash_key_t_::Lasting{});

TEST(SessionInfoThreads, AKeptNameReadWhileAnotherThreadSetsAndRemovesItInTheSite) {
    constexpr int kReadersOfKeptName = 2;
    constexpr int kMixedRounds = 500;
    SessionInfo* site = SessionInfo::GetSiteSession(45);
    var_hash_map_t_& vars = *site->GetVariables()->GetMap();
    // The state every reader must see next: -1 while the writer mixes, then 0 (both missing) or a
    // serial (both present, the encoding named by it).
    std::atomic<int> expected{-1};
    std::atomic<int> round{0};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    auto encodingOf = [](int serial) { return serial % 2 ? std::string("KOI8-R") : std::string("Big5"); };
    std::vector<std::thread> readers;
    for (int r = 0; r < kReadersOfKeptName; ++r)
        readers.emplace_back([&, site] {
            TExecState state(nullptr);
            StSessionInfo root(site);
            root->SetToRoot();
            state.session = root.Get();
            StSessionInfo child(root.Get());
            auto read = [&](std::string& encoding) -> std::int64_t {
                char buffer[kOutputEncodingBufferSize];
                GetOutputEncoding(&state, root.Get(), buffer);  // the root's, then the site's
                encoding = buffer;
                FoundVar const kept = static_cast<SessionInfo const*>(child.Get())->FindVarDeep(kKeptName);
                return kept ? kept->GetInt64() : 0;
            };
            std::string encoding;
            int seen = 0;
            for (;;) {
                int const now = round.load();
                if (now == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = now;
                int const want = expected.load();
                if (want == -2) break;
                if (want == -1) {
                    // Mixed: any value the writer stored, or none.
                    for (int i = 0; i < kMixedRounds; ++i) {
                        std::int64_t const kept = read(encoding);
                        if (kept < 0 || (encoding != "UTF-8" && encoding != "KOI8-R" && encoding != "Big5"))
                            wrong++;
                    }
                } else {
                    std::int64_t const kept = read(encoding);
                    if (kept != want || encoding != (want ? encodingOf(want) : std::string("UTF-8"))) wrong++;
                }
                answered++;
            }
            state.session = nullptr;
        });
    TExecState state(nullptr);
    auto set = [&](int serial) {
        var_ref_t_ value(Variant::_New());
        value->SetString(encodingOf(serial) == "KOI8-R" ? u"KOI8-R" : u"Big5", -1);
        EXPECT_EQ(SharedMapStore(&state, vars, gOutputEncoding, value.Get()), 0);
        value->SetInt64(serial);
        EXPECT_EQ(SharedMapStore(&state, vars, kKeptName.Text(), value.Get()), 0);
    };
    auto remove = [&] {
        EXPECT_EQ(SharedMapRemove(&state, vars, icu::UnicodeString(u"__ENCODING__")), 0);
        EXPECT_EQ(SharedMapRemove(&state, vars, kKeptName.Text()), 0);
    };
    // Asks every reader for one pass and waits for their answers.
    auto pass = [&](int want) {
        answered = 0;
        expected = want;
        round++;
        while (answered.load() < kReadersOfKeptName) std::this_thread::yield();
    };
    // Readers first find both names missing, and then go on finding them missing while the map
    // keeps its entries; then each state the writer leaves must be seen.
    pass(0);
    pass(0);
    for (int serial = 1; serial <= 40; ++serial) {
        // Mixed reads while the writer changes the names.
        answered = 0;
        expected = -1;
        round++;
        while (answered.load() < kReadersOfKeptName) {
            if (serial % 3) {
                set(serial);
            } else {
                remove();
            }
            if (serial % 5 == 0) {
                StSessionWriteLock hold(site);
                vars[icu::UnicodeString(u"unrelated")];
            }
        }
        remove();
        pass(0);
        set(serial);
        pass(serial);
        remove();
        pass(0);
        pass(0);
    }
    expected = -2;
    round++;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik

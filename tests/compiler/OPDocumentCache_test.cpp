// The document cache: counted records, idle expiry on a driven clock, replacement and many threads.
#include "compiler/OPDocumentCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "compiler/support/Compile.h"
#include "foundation/CharBuffer.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The time seen by caches built on FakeClock. It moves only when a test writes it, so record ages
// are exact to the second however slowly the test runs.
std::atomic<std::time_t> gNow{1'700'000'000};

// Has the shape of std::time, so a cache can take it as its clock. One load feeds both the out
// parameter and the result, so the two agree.
std::time_t FakeClock(std::time_t* out) {
    std::time_t now = gNow.load();
    if (out) *out = now;
    return now;
}

// Gives the broken-down form that SetLastUse takes. The tests turn a record's last use back into
// seconds with mktime, which also works in local time.
std::tm LocalTime(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

// A record that counts its destruction, so tests see when the last reference went.
class CountedRec : public OPDocumentRec {
public:
    // The counter is borrowed, not owned, so it must outlive the record, including any reference a
    // cache still holds.
    CountedRec(char const* name, std::atomic<int>* destroyed) : fDestroyed(destroyed) { SetName(name); }
    // Runs when RemoveRef drops the last reference. The counter is atomic because in the threaded
    // tests that last drop can happen on any of the threads.
    ~CountedRec() override { ++*fDestroyed; }

private:
    std::atomic<int>* fDestroyed;
};

icu::UnicodeString U(char const* text) {
    return icu::UnicodeString::fromUTF8(text);
}

// Gives each test an empty cache on the driven clock and a counter of destroyed records. Reference
// counts are not read directly; tests infer them from when the counter moves.
class DocumentCacheTest : public ::testing::Test {
protected:
    // Records are stamped with the real time when made, so the driven clock starts there.
    void SetUp() override { gNow = std::time(nullptr); }

    // A new record's stamp set back to the driven clock: a second that passed since SetUp (a slow
    // compile under a sanitizer) would otherwise read as a clock set back and expire it.
    static void StampNow(OPDocumentRec* rec) { rec->SetLastUseTime(gNow.load()); }

    // A fresh record stored in the cache; the test's own reference is released.
    CountedRec* Store(char const* name) {
        // The record starts with one reference, the creator's, and Insert adds the cache's own.
        // After RemoveRef the cache is the only holder, so the returned pointer is borrowed: it
        // stays valid only until the entry is removed, replaced or expired, unless a Find has
        // taken a reference.
        auto* rec = new CountedRec(name, &destroyed);
        StampNow(rec);
        cache.Insert(rec);
        rec->RemoveRef();
        return rec;
    }

    // Must stay declared before the cache. Members are destroyed in reverse order, so the cache
    // goes first and the records it releases still have a live counter to increment.
    std::atomic<int> destroyed{0};
    OPDocumentCacheImp cache{&FakeClock};
};

TEST_F(DocumentCacheTest, HitAddsReferenceForCallerAndMissIsNull) {
    CountedRec* rec = Store("/srv/pages/a.page");
    OPDocumentRec* found = cache.Find(U("/srv/pages/a.page"));
    ASSERT_EQ(found, rec);
    // The record has two references here, the cache's and the one Find added for the caller.
    // Remove drops the first, and the RemoveRef below drops the second and destroys it.
    cache.Remove(U("/srv/pages/a.page"));
    EXPECT_EQ(destroyed, 0) << "the caller's reference keeps the record";
    found->RemoveRef();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(cache.Find(U("/srv/pages/a.page")), nullptr);
}

TEST_F(DocumentCacheTest, IdleExpiryFollowsTheClock) {
    struct Case {
        std::int64_t lastUseOffset;  // seconds relative to the clock at lookup
        bool hit;
    };
    // The limit is inclusive: an age of 300 seconds still hits and 301 misses. For +5 the age is
    // -5, which as an unsigned 32-bit number is 4294967291, far above 300, so a stamp in the
    // future counts as expired.
    Case const cases[] = {
        {0, true},     {-1, true},       {-299, true}, {-300, true},
        {-301, false}, {-100000, false}, {+5, false},  // clock set back: age near the 32-bit maximum
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.lastUseOffset);
        CountedRec* rec = Store("/srv/idle.page");
        rec->SetLastUse(LocalTime(gNow + c.lastUseOffset));
        OPDocumentRec* found = cache.Find(U("/srv/idle.page"));
        EXPECT_EQ(found != nullptr, c.hit);
        if (found) {
            // A hit restarts the idle clock at now.
            std::tm last = found->GetLastUse();
            EXPECT_EQ(std::mktime(&last), gNow.load());
            found->RemoveRef();
            // Both branches leave the cache without the record, so the next case starts empty and
            // each of the seven cases adds exactly one destruction to the total checked after the
            // loop.
            cache.Remove(U("/srv/idle.page"));
        } else {
            EXPECT_EQ(cache.Find(U("/srv/idle.page")), nullptr) << "an expired entry is gone";
        }
    }
    EXPECT_EQ(destroyed, static_cast<int>(std::size(cases)));
}

TEST_F(DocumentCacheTest, HitsKeepRestartingTheIdleClock) {
    Store("/srv/busy.page");
    for (int i = 0; i < 5; ++i) {
        // Five steps of 250 make 1250 seconds, far over the limit of 300. Each lookup still hits
        // because the previous one restamped the record, so the age it sees is only 250.
        gNow += 250;
        OPDocumentRec* found = cache.Find(U("/srv/busy.page"));
        ASSERT_NE(found, nullptr) << "lookup " << i;
        found->RemoveRef();
    }
    // Counted from the last hit, not from the insertion: 301 seconds without a lookup is one too
    // many. The failing Find also drops the cache's reference, which destroys the record.
    gNow += 301;
    EXPECT_EQ(cache.Find(U("/srv/busy.page")), nullptr);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(DocumentCacheTest, NeverExpiringRecordStillRefreshesItsLastUse) {
    CountedRec* rec = Store("/srv/pinned.page");
    // The flag switches off expiry only. The age of 1,000,000 seconds would otherwise miss, yet
    // the hit must still move the last use to now.
    rec->SetFlags(OPDocumentRec::kNeverExpires);
    rec->SetLastUse(LocalTime(gNow - 1'000'000));
    OPDocumentRec* found = cache.Find(U("/srv/pinned.page"));
    ASSERT_EQ(found, rec);
    std::tm last = found->GetLastUse();
    EXPECT_EQ(std::mktime(&last), gNow.load());
    found->RemoveRef();
}

TEST_F(DocumentCacheTest, ReplacedRecordLivesWhileHeld) {
    CountedRec* first = Store("/srv/r.page");
    OPDocumentRec* held = cache.Find(U("/srv/r.page"));
    ASSERT_EQ(held, first);
    // Storing under a name already present moves the cache's reference to the new record and drops
    // the one on the old. The first record now lives on the reference in held alone.
    CountedRec* second = Store("/srv/r.page");
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(held->GetName(), U("/srv/r.page")) << "still readable after replacement";
    OPDocumentRec* now = cache.Find(U("/srv/r.page"));
    EXPECT_EQ(now, second);
    now->RemoveRef();
    held->RemoveRef();
    EXPECT_EQ(destroyed, 1) << "the replaced record goes with its last holder";
    cache.Remove(U("/srv/r.page"));
    EXPECT_EQ(destroyed, 2);
}

TEST_F(DocumentCacheTest, InsertingTheSameRecordTwiceKeepsItsCount) {
    auto* rec = new CountedRec("/srv/twice.page", &destroyed);
    cache.Insert(rec);
    // The cache must end with a single reference to the record. If the second call added one
    // without giving one back, the Remove below would leave a count of one and the record would
    // not be destroyed.
    cache.Insert(rec);
    rec->RemoveRef();
    EXPECT_EQ(destroyed, 0);
    cache.Remove(U("/srv/twice.page"));
    EXPECT_EQ(destroyed, 1) << "one cache reference, not two";
}

TEST_F(DocumentCacheTest, NamesAreExactAndOddNamesOnlyMiss) {
    CountedRec* lower = Store("/srv/Case.page");
    CountedRec* upper = Store("/srv/CASE.page");
    struct Case {
        icu::UnicodeString name;
        OPDocumentRec* expected;
    };
    icu::UnicodeString bogus;
    bogus.setToBogus();
    // Keys compare by their full length and exact case. The last one is 16 units long: the 14 of
    // /srv/Case.page, then a NUL and an x, so the NUL is part of the key and does not end it.
    Case const cases[] = {
        {U("/srv/Case.page"), lower},
        {U("/srv/CASE.page"), upper},
        {U("/srv/case.page"), nullptr},
        {U(""), nullptr},
        {bogus, nullptr},
        {U("/srv/Case.page/"), nullptr},
        {U("relative/../Case.page"), nullptr},
        {icu::UnicodeString(u"/srv/Case.page\0x", 16), nullptr},
    };
    for (Case const& c : cases) {
        std::string name;
        c.name.toUTF8String(name);
        SCOPED_TRACE(name);
        OPDocumentRec* found = cache.Find(c.name);
        EXPECT_EQ(found, c.expected);
        if (found) found->RemoveRef();
        // The order of the cases matters: the upper-case name is looked up after the mixed-case
        // one was removed, so its hit shows that removing one spelling leaves the other in place.
        cache.Remove(c.name);  // an unknown name changes nothing
    }
    EXPECT_EQ(destroyed, 2) << "both names were removed by their own exact key";
}

// A thread finds the same name again and again; each find answers what the cache holds under it now,
// whatever was stored, replaced, dropped or expired since, in this cache or another.
TEST_F(DocumentCacheTest, AThreadsFindsFollowWhatTheCacheHoldsNow) {
    icu::UnicodeString const name = U("/srv/again.page");
    OPDocumentCacheImp other(&FakeClock);
    OPDocumentRec* expected = nullptr;
    OPDocumentRec* elsewhere = nullptr;
    // The steps run in order on one cache, each building on the state the last one left. A step
    // changes the cache and sets expected to what the following Find must answer, null for a miss.
    struct Step {
        char const* what;
        std::function<void()> change;
    } const steps[] = {
        {"stored", [&] { expected = Store("/srv/again.page"); }},
        {"found again", [] {}},
        {"another name stored", [&] { Store("/srv/other.page"); }},
        {"another name found", [&] { cache.Find(U("/srv/other.page"))->RemoveRef(); }},
        {"replaced", [&] { expected = Store("/srv/again.page"); }},
        {"removed",
         [&] {
             cache.Remove(name);
             expected = nullptr;
         }},
        {"stored again", [&] { expected = Store("/srv/again.page"); }},
        {"found in another cache",
         [&] {
             auto* rec = new CountedRec("/srv/again.page", &destroyed);
             StampNow(rec);
             other.Insert(rec);
             rec->RemoveRef();
             // Leaves this thread's latest find of the name in the other cache. The loop's next
             // Find must still answer this cache's record, not the one just found elsewhere.
             elsewhere = other.Find(name);
             EXPECT_EQ(elsewhere, rec);
         }},
        {"expired",
         [&] {
             // The stamp has to be set before the pointer is cleared. The record stays in the
             // cache until the loop's Find sees an age of 301 and drops it; the step after this
             // one repeats the miss with the entry already gone.
             expected->SetLastUseTime(gNow.load() - 301);
             expected = nullptr;
         }},
        {"expired, found again", [] {}},
    };
    for (Step const& step : steps) {
        step.change();
        // The copy has the same text in a different buffer, so a hit has to come from comparing
        // contents and not addresses.
        icu::UnicodeString const asked(name.getBuffer(), name.length());  // a text of its own each time
        OPDocumentRec* found = cache.Find(asked);
        EXPECT_EQ(found, expected) << step.what;
        if (found) found->RemoveRef();
    }
    if (elsewhere) elsewhere->RemoveRef();
}

// A record that left the cache it was found in, kept alive by its holder at the same address, is
// not answered by that cache again: not after it was removed or expired there, nor by a new cache
// made where the old one was.
TEST_F(DocumentCacheTest, ARecordThatLeftTheCacheIsNotFoundThereAgain) {
    enum class Leaves { kRemoved, kExpired, kCacheRemade };
    struct Case {
        char const* what;
        Leaves how;
    } const cases[] = {
        {"removed", Leaves::kRemoved},
        {"expired", Leaves::kExpired},
        {"its cache destroyed and a new one made at its address", Leaves::kCacheRemade},
    };
    icu::UnicodeString const name = U("/srv/left.page");
    for (Case const& c : cases) {
        // Raw storage lets a second cache be built at exactly the address of the first, which
        // neither new nor a second local variable would promise. In return, each cache made here
        // must be destroyed by an explicit destructor call.
        alignas(OPDocumentCacheImp) unsigned char room[sizeof(OPDocumentCacheImp)];
        auto* local = new (room) OPDocumentCacheImp(&FakeClock);
        auto* rec = new CountedRec("/srv/left.page", &destroyed);
        StampNow(rec);
        local->Insert(rec);  // the test keeps its own reference throughout
        // The second round is a repeat find of the same name by the same thread, so anything
        // remembered from the first is in place before the record leaves the cache.
        for (int i = 0; i < 2; ++i) {
            OPDocumentRec* found = local->Find(name);
            ASSERT_EQ(found, rec) << c.what;
            found->RemoveRef();
        }
        switch (c.how) {
            case Leaves::kRemoved:
                local->Remove(name);
                break;
            case Leaves::kExpired:
                // One second past the limit. Setting the stamp removes nothing by itself; it is
                // the Find below that notices the age and drops the entry.
                rec->SetLastUseTime(gNow.load() - OPDocumentCacheImp::kIdleLimit - 1);
                EXPECT_EQ(local->Find(name), nullptr) << c.what;
                break;
            case Leaves::kCacheRemade:
                // Destroying the cache drops its reference, but the record survives on the test's
                // own and keeps its address. The new cache therefore sits where the old one was
                // while the old record is still alive.
                local->~OPDocumentCacheImp();
                local = new (room) OPDocumentCacheImp(&FakeClock);
                ASSERT_EQ(static_cast<void*>(local), static_cast<void*>(room));
                break;
        }
        // Makes the record fresh again, so the misses below cannot come from its age, only from
        // its having left the cache.
        rec->SetLastUseTime(gNow.load());
        for (int i = 0; i < 2; ++i) {
            OPDocumentRec* found = local->Find(name);
            EXPECT_EQ(found, nullptr) << c.what << ", find " << i;
            if (found) found->RemoveRef();
        }
        local->~OPDocumentCacheImp();
        // The counter runs on across the cases, so the check compares with its value just before
        // the release: 0 to 1, then 1 to 2, then 2 to 3.
        int const before = destroyed.load();
        rec->RemoveRef();
        EXPECT_EQ(destroyed.load(), before + 1) << c.what << ": only the test held it";
    }
}

TEST_F(DocumentCacheTest, EmptyAndBogusNamesAreKeysOfTheirOwn) {
    icu::UnicodeString bogus;
    bogus.setToBogus();
    auto* empty = new CountedRec("", &destroyed);
    auto* odd = new CountedRec("", &destroyed);
    // The constructor takes only a C string, so the bogus name is set afterwards. It has to be set
    // before Insert, because the name is the key under which the record is stored.
    odd->SetName(bogus);
    StampNow(empty);
    StampNow(odd);
    cache.Insert(empty);
    cache.Insert(odd);
    OPDocumentRec* a = cache.Find(U(""));
    OPDocumentRec* b = cache.Find(bogus);
    EXPECT_EQ(a, empty);
    EXPECT_EQ(b, odd);
    // Four references go here: two from Find and two from creation. Each record is left with the
    // cache's reference alone, so nothing has been destroyed yet.
    for (OPDocumentRec* r : {a, b, static_cast<OPDocumentRec*>(empty), static_cast<OPDocumentRec*>(odd)})
        if (r) r->RemoveRef();
    cache.Insert(nullptr);  // ignored
    EXPECT_EQ(destroyed, 0);
}

TEST_F(DocumentCacheTest, DestroyingTheCacheReleasesItsReferences) {
    // Declared outside the block so that it outlives the local cache, whose destructor is what
    // releases the record and moves the counter.
    std::atomic<int> gone{0};
    {
        OPDocumentCacheImp local(&FakeClock);
        auto* rec = new CountedRec("/srv/x.page", &gone);
        local.Insert(rec);
        rec->RemoveRef();
        EXPECT_EQ(gone, 0);
    }
    EXPECT_EQ(gone, 1);
}

// The page entry's use: a hit counts only while the file's modification time is the one compiled.
class PageFileCacheTest : public DocumentCacheTest {
protected:
    // The base SetUp has to be called by hand, since this override hides it and the clock would
    // otherwise not be set. The directory name is an array because mkdtemp writes the generated
    // name over the X characters.
    void SetUp() override {
        DocumentCacheTest::SetUp();
        char dir[] = "/tmp/doccacheXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        fDir = dir;
        fPath = fDir + "/page.odml";
    }
    void TearDown() override {
        // The file goes first, since rmdir removes only an empty directory. A test may have
        // deleted the file already, so the result is ignored.
        std::remove(fPath.c_str());
        rmdir(fDir.c_str());
    }

    void Write(std::string const& text, std::time_t mtime) {
        // The stream is a temporary, closed at the end of this statement. That has to happen
        // before utime, because a later flush would replace the chosen modification time with the
        // current one.
        std::ofstream(fPath, std::ios::binary) << text;
        utimbuf const times{mtime, mtime};
        ASSERT_EQ(utime(fPath.c_str(), &times), 0);
    }

    // Compiles the file and stores it, as a miss does.
    void CompileAndStore() {
        // The time is taken before the text is read. If the file were written in between, the
        // record would carry the older time and the next Lookup would miss instead of serving text
        // that no longer matches.
        struct stat st {};
        ASSERT_EQ(stat(fPath.c_str(), &st), 0);
        std::ifstream in(fPath, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        test::Compiled compiled = test::Compile(text, 0, fPath.c_str());
        ASSERT_EQ(compiled.result, 0) << compiled.errors;
        auto* rec = new CountedRec(fPath.c_str(), &destroyed);
        rec->SetSource(new CharBuffer(text.data(), static_cast<int>(text.size())));
        rec->SetData(
            Variant::_NewChars(compiled.code.data(), static_cast<int>(compiled.code.size()), "utf-8"));
        rec->SetFileTime(static_cast<std::int32_t>(st.st_mtime));
        StampNow(rec);
        cache.Insert(rec);
        rec->RemoveRef();
    }

    // A hit whose file changed (or went) is dropped and counts as a miss.
    OPDocumentRec* Lookup(std::string const& path) {
        // On a hit the caller owns the reference that Find added and must release it. A file time
        // of 0 marks a record not tied to a file, which is returned without looking at the disk.
        icu::UnicodeString key = U(path.c_str());
        OPDocumentRec* rec = cache.Find(key);
        if (!rec || rec->GetFileTime() == 0) return rec;
        struct stat st {};
        // The stored time was narrowed to 32 bits, so the current one is narrowed the same way
        // before comparing. The test is for inequality, so a file put back to an older time counts
        // as changed too.
        if (stat(path.c_str(), &st) != 0 || static_cast<std::int32_t>(st.st_mtime) != rec->GetFileTime()) {
            // Two references have to go: Remove drops the cache's and RemoveRef the one Find just
            // gave. With either left, the stale record would stay alive.
            cache.Remove(key);
            rec->RemoveRef();
            return nullptr;
        }
        return rec;
    }

    std::string fDir;
    std::string fPath;
};

TEST_F(PageFileCacheTest, UnchangedFileHitsAndChangedFileMisses) {
    Write("<html>[include file=\"x\"]</html>", 1'600'000'000);
    CompileAndStore();
    OPDocumentRec* hit = Lookup(fPath);
    ASSERT_NE(hit, nullptr);
    ASSERT_NE(hit->GetSource(), nullptr);
    EXPECT_STREQ(hit->GetSource()->Data(), "<html>[include file=\"x\"]</html>");
    EXPECT_NE(hit->GetData(), nullptr);
    hit->RemoveRef();

    // The times are set explicitly, 100 seconds apart, so the change is seen however fast the test
    // runs and however coarse the file system's timestamps are.
    Write("<html>changed</html>", 1'600'000'100);
    EXPECT_EQ(Lookup(fPath), nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(cache.Find(U(fPath.c_str())), nullptr) << "the stale entry was removed";

    CompileAndStore();
    OPDocumentRec* again = Lookup(fPath);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->GetSource()->Data(), "<html>changed</html>");
    again->RemoveRef();
}

TEST_F(PageFileCacheTest, DeletedOrNeverStoredFilesMiss) {
    Write("<p>gone</p>", 1'600'000'000);
    CompileAndStore();
    std::remove(fPath.c_str());
    // Here stat fails, which drops the entry just like a changed time. The two lookups below find
    // no record and return before stat is reached, so only one record is ever destroyed.
    EXPECT_EQ(Lookup(fPath), nullptr);
    EXPECT_EQ(Lookup(fDir + "/never.odml"), nullptr);
    EXPECT_EQ(Lookup(""), nullptr);
    EXPECT_EQ(destroyed, 1);
}

TEST(DocumentCacheGlobal, GetGivesOneCacheToEveryThread) {
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes only its own slot and the vector never
    // reallocates. The joins come before the reads, so no lock is needed.
    std::vector<OPDocumentCache*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = OPDocumentCache::Get(); });
    for (auto& t : threads) t.join();
    for (OPDocumentCache* c : seen) EXPECT_EQ(c, seen[0]);
    EXPECT_EQ(seen[0], gGlobalCache.load());
}

TEST(DocumentCacheGlobal, ManyThreadsFindInsertAndRemoveAtOnce) {
    OPDocumentCache* cache = OPDocumentCache::Get();
    std::atomic<int> destroyed{0};
    std::atomic<int> created{0};
    char const* const names[] = {"/srv/t/a.page", "/srv/t/b.page", "/srv/t/c.page", "/srv/t/d.page"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Threads start at different names and move on together: thread 0 goes a, b, c, d
                // and thread 4 does the same, so two threads follow each sequence and collide on
                // its names.
                char const* name = names[(t + i) % 4];
                OPDocumentRec* rec = cache->Find(U(name));
                if (!rec) {
                    auto* fresh = new CountedRec(name, &destroyed);
                    ++created;
                    // Several threads can miss the same name at once and each insert a record. The
                    // later one replaces the earlier, which stays alive on its creator's reference
                    // until that thread releases it.
                    cache->Insert(fresh);
                    rec = fresh;  // the creator's reference
                }
                // Read the record while other threads may replace or remove it.
                EXPECT_EQ(rec->GetName(), U(name));
                // Removes the name while this thread still holds its record, so the RemoveRef
                // after it is often the one that frees it, possibly while another thread is
                // looking up the same name.
                if (i % 7 == 0) cache->Remove(U(name));
                rec->RemoveRef();
            }
        });
    }
    for (auto& t : threads) t.join();
    // The global cache outlives this test while the counters are locals, so no counted record may
    // stay behind to increment them later. It also releases the last cached records, without which
    // the two counts could not match.
    for (char const* name : names) cache->Remove(U(name));
    EXPECT_EQ(destroyed.load(), created.load()) << "every record was freed exactly once";
}

// Threads that each find one name again and again (the road a thread's repeat find takes) while
// others replace and remove it: every find answers a live record of that name or nothing, and every
// record is freed exactly once.
TEST(DocumentCacheGlobal, RepeatFindsOfOneNameWhileOthersReplaceAndRemoveIt) {
    OPDocumentCache* cache = OPDocumentCache::Get();
    std::atomic<int> destroyed{0};
    std::atomic<int> created{0};
    std::atomic<bool> stop{false};
    icu::UnicodeString const name = U("/srv/t/same.page");
    // The creator's reference is dropped at once, leaving the cache as the only holder. A replace
    // or remove on another thread can then free the record unless a Find has already taken a
    // reference of its own.
    auto store = [&] {
        auto* fresh = new CountedRec("/srv/t/same.page", &destroyed);
        ++created;
        cache->Insert(fresh);
        fresh->RemoveRef();
    };
    store();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // Each writer removes once for every two stores, and the offset t puts the
                // removals of the two threads on different rounds. Over 3000 rounds that is 1000
                // removals and 2000 stores per thread, so with the first store 4001 records are
                // created.
                if ((i + t) % 3 == 0)
                    cache->Remove(name);
                else
                    store();
            }
        });
    }
    std::vector<std::thread> finders;
    for (int t = 0; t < 4; ++t) {
        finders.emplace_back([&] {
            while (!stop.load()) {
                if (OPDocumentRec* rec = cache->Find(name)) {
                    EXPECT_EQ(rec->GetName(), name);
                    rec->RemoveRef();
                }
            }
        });
    }
    // The writers are joined before stop is set, so the finders keep looking up the name for as
    // long as it is being replaced and removed.
    for (auto& t : threads) t.join();
    stop = true;
    for (auto& t : finders) t.join();
    cache->Remove(name);
    EXPECT_EQ(destroyed.load(), created.load()) << "every record was freed exactly once";
}

// ---- The record itself.

TEST(DocumentRecTest, FreshRecordDefaults) {
    std::time_t before = std::time(nullptr);
    auto* rec = new OPDocumentRec();
    std::tm last = rec->GetLastUse();
    std::time_t stamped = std::mktime(&last);
    // Not an equality, because the second may tick over between reading the clock and making the
    // record.
    EXPECT_GE(stamped, before);
    EXPECT_TRUE(rec->GetName().isEmpty());
    EXPECT_TRUE(rec->GetMimeType().isEmpty());
    EXPECT_TRUE(rec->GetMimeSubType().isEmpty());
    EXPECT_EQ(rec->GetData(), nullptr);
    EXPECT_EQ(rec->GetSource(), nullptr);
    EXPECT_EQ(rec->GetFileTime(), 0);
    EXPECT_EQ(rec->GetFlags(), 0u);
    rec->RemoveRef();
}

TEST(DocumentRecTest, MimeTypeSplitsAtTheFirstSlash) {
    struct Case {
        char const* text;
        char const* type;
        char const* subtype;
    };
    Case const cases[] = {
        {"image/png", "image", "png"},
        {"text/x-a/b", "text", "x-a/b"},
        {"/html", "", "html"},
        {"text/", "text", ""},
        {"audio", "audio", "keep"},  // no slash: the subtype stays
        {"", "", "keep"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        OPDocumentRec rec;
        // Known values are set first so that a part left untouched can be told from one that was
        // overwritten: "text/" clears the subtype, while "audio" has no slash and leaves "keep" in
        // place.
        rec.SetMimeType("old", "keep");
        rec.SetMimeType(c.text);
        EXPECT_EQ(rec.GetMimeType(), U(c.type));
        EXPECT_EQ(rec.GetMimeSubType(), U(c.subtype));
    }
    OPDocumentRec rec;
    rec.SetMimeType("image", "gif");
    // A null text changes neither part. SetName differs: given null, it clears the name.
    rec.SetMimeType(static_cast<char const*>(nullptr));
    EXPECT_EQ(rec.GetMimeType(), U("image"));
    EXPECT_EQ(rec.GetMimeSubType(), U("gif"));
}

TEST(DocumentRecTest, NameIsDecodedAsUtf8) {
    OPDocumentRec rec;
    rec.SetName("/srv/s\xC3\xA9ite/p.page");
    EXPECT_EQ(rec.GetName(), icu::UnicodeString(u"/srv/s\u00E9ite/p.page"));
    rec.SetName(static_cast<char const*>(nullptr));
    EXPECT_TRUE(rec.GetName().isEmpty());
}

// Names shorter and longer than a text's own room, each set every way a record gets one.
TEST(DocumentRecTest, TheTerminatedNameIsTheNameHoweverItWasSet) {
    // Lengths 26, 27 and 28 lie around the 27 units that an ICU string holds inside itself in its
    // default build, where an exact fit leaves no room for a terminator. The last name is 317
    // bytes but 316 units, as its accented letter takes two bytes.
    std::string const names[] = {"",
                                 "/p.page",
                                 std::string(26, 'a'),
                                 std::string(27, 'b'),
                                 std::string(28, 'c'),
                                 "/srv/s\xC3\xA9ite/" + std::string(300, 'd') + ".page"};
    // Building a string from the bare pointer reads up to the first NUL, so equality rules out an
    // early end or trailing garbage. A failed ASSERT leaves only this lambda, and the caller goes
    // on with the next way of setting the name.
    auto expectTerminated = [](OPDocumentRec const& rec, icu::UnicodeString const& name, char const* how) {
        UChar const* text = rec.GetTerminatedName();
        ASSERT_NE(text, nullptr) << how;
        EXPECT_EQ(icu::UnicodeString(text), name) << how << ": " << name.length() << " units";
        EXPECT_EQ(text[name.length()], 0) << how;
    };
    for (std::string const& utf8 : names) {
        icu::UnicodeString const name = icu::UnicodeString::fromUTF8(utf8);
        OPDocumentRec fromBytes;
        fromBytes.SetName(utf8.c_str());
        expectTerminated(fromBytes, name, "set from UTF-8");
        OPDocumentRec fromText;
        fromText.SetName(name);
        expectTerminated(fromText, name, "set from a text");
        OPDocumentRec const copied(fromText);
        expectTerminated(copied, name, "copied");
        OPDocumentRec assigned;
        assigned.SetName("/other.page");
        assigned = fromText;
        expectTerminated(assigned, name, "assigned");

        // A copy of the name changed elsewhere leaves the record's as it was.
        icu::UnicodeString shared(fromText.GetName());
        // ICU copies of a long text share one buffer until one of them is written. The append and
        // the added terminator must therefore land in a buffer of the copy's own and leave the
        // record's text alone.
        shared.append(u'x');
        shared.getTerminatedBuffer();
        expectTerminated(fromText, name, "after a copy of its name changed");
    }
}

// A record never given a name reads as the empty name, whatever its memory held before.
TEST(DocumentRecTest, ARecordNeverNamedHasAnEmptyTerminatedName) {
    alignas(OPDocumentRec) unsigned char room[sizeof(OPDocumentRec)];
    // Filled with a non-zero byte so that a field the constructor forgot would show as garbage
    // instead of passing for zero.
    std::memset(room, 0x5A, sizeof room);
    auto* rec = new (room) OPDocumentRec();
    UChar const* text = rec->GetTerminatedName();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], 0);
    rec->~OPDocumentRec();
}

TEST(DocumentRecTest, DataFollowsReferencesToTheFinalTarget) {
    OPDocumentRec rec;
    Variant* target = Variant::_NewInt(42);
    rec.SetData(Variant::_NewRef(target));
    EXPECT_EQ(rec.GetData(), target);
    OPDocumentRec const& constRec = rec;
    EXPECT_EQ(constRec.GetData(), target);
    // Only the reference value goes with the record's data. The target still belongs to the test,
    // which deletes it afterwards, when nothing refers to it any more.
    rec.SetData(nullptr);  // frees the reference value
    Variant::_Delete(target);
}

TEST(DocumentRecTest, CopiesShareDataAndOwnTheirSource) {
    std::atomic<int> destroyed{0};
    auto* original = new CountedRec("/srv/orig.page", &destroyed);
    original->SetMimeType("text/html");
    original->SetFileTime(1234);
    original->SetFlags(OPDocumentRec::kNeverExpires);
    original->SetSource(new CharBuffer("source text", 11));
    Variant* data = Variant::_NewInt(7);
    original->SetData(data);

    // The copy is of the base type, so it does not carry the counter, and releasing it does not
    // show in destroyed.
    auto* copy = new OPDocumentRec(*original);
    EXPECT_EQ(copy->GetName(), U("/srv/orig.page"));
    EXPECT_EQ(copy->GetMimeType(), U("text"));
    EXPECT_EQ(copy->GetMimeSubType(), U("html"));
    EXPECT_EQ(copy->GetFileTime(), 1234);
    EXPECT_EQ(copy->GetFlags(), 0u) << "a constructed copy starts with flags clear";
    ASSERT_NE(copy->GetSource(), nullptr);
    EXPECT_NE(copy->GetSource(), original->GetSource());
    EXPECT_STREQ(copy->GetSource()->Data(), "source text");
    EXPECT_EQ(copy->GetData(), data) << "a reference to the same target";

    OPDocumentRec assigned;
    assigned.SetSource(new CharBuffer("own", 3));
    assigned.SetData(Variant::_NewInt(1));  // replaced by the assignment
    OPDocumentRec empty;
    empty.SetName("/srv/empty.page");
    // Source and data are treated differently when the right side has neither: the target keeps
    // its own source, but its data is replaced by nothing.
    assigned = empty;
    EXPECT_STREQ(assigned.GetSource()->Data(), "own") << "a record without source leaves it";
    EXPECT_EQ(assigned.GetData(), nullptr);
    assigned = *original;
    EXPECT_EQ(assigned.GetFlags(), OPDocumentRec::kNeverExpires) << "assignment copies the flags";
    EXPECT_STREQ(assigned.GetSource()->Data(), "source text");
    EXPECT_EQ(assigned.GetData(), data);
    // Self-assignment must keep the data. An assignment that released the old value before reading
    // the other side would lose it here.
    assigned = assigned;
    EXPECT_EQ(assigned.GetData(), data);

    // The copy goes first, and the check after it shows that its release gave up only its own
    // reference and left the value the original holds.
    copy->RemoveRef();
    EXPECT_EQ(original->GetData(), data);
    original->RemoveRef();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace

}  // namespace orvik

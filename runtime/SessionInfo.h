// The request context: the user a run works for, its page variables, the tags it can call, the
// action sets of its database actions, the request's result and its private objects.
//
// Sessions form trees through a parent link:
// - a site session per site id (flag kSessionSite), created on first use and kept until the process
//   ends; it holds the site's variables and registered tags and is the parent of every request root;
// - a thread root (flag kSessionThreadRoot), registered by SetToRoot for the calling thread; it
//   carries the standard page variables (output, header text, result code and message, "_at_end");
// - ordinary children for inline actions, custom-tag calls, type initialisers and internal searches.
//
// Threads and locks:
// - A session is used by the thread that runs in it, without a lock, except a site session, which
//   every request thread of the site reads through its parent chain. A site session's containers
//   (variables map, tag map, command tags, named action sets) are guarded by its reader-writer lock
//   fContainerLock: the lookups of this class take it shared, its own changes take it exclusive,
//   and code that changes them from outside (tag registration, site-variable tags) holds a
//   StSessionWriteLock. The lock guards the containers, not the values stored in them. It is never
//   held while script code or a value's destroy hook runs. The variables and tag map are the site's
//   shared maps (value/SharedMap.h), guarded by the same lock: a request never changes a value in
//   them in place, and what it reads from them it counts under the lock or copies.
// - sThreadMapLock guards sThreadMap, sSiteMapLock guards sSiteMap; the child lock of a thread root
//   or site session guards its children list, which the server's shutdown walks from another thread.
// - Lock order: sSiteMapLock, then a child lock, then fContainerLock; sThreadMapLock is taken alone.
#pragma once

#include <pthread.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osServerLock.h"
#include "records/OXUser.h"
#include "runtime/InlineResults.h"
#include "value/SharedMap.h"
#include "value/var_hash_map_t_.h"
#include "value/var_ref_t_.h"

namespace orvik {

// A variable found up a session's chain. One of the request's own sessions is answered as it is;
// one of a site session, whose values other requests replace meanwhile, is held counted for as long
// as the answer lives. Keep the answer while the variable is used: it gives its pointer only to an
// answer held by name, never from a temporary.
class FoundVar {
public:
    FoundVar() = default;
    explicit FoundVar(Variant* value) : fValue(value) {}
    // Counts the handle's value.
    explicit FoundVar(var_ref_t_ const& held) : fValue(held.Get()), fHeld(var_ref_t_(held).Take()) {}
    FoundVar(FoundVar const& other) : fValue(other.fValue), fHeld(var_ref_t_(other.fHeld).Take()) {}
    FoundVar(FoundVar&& other) noexcept : fValue(other.fValue), fHeld(other.fHeld) { other.fHeld = nullptr; }
    FoundVar& operator=(FoundVar other) noexcept {
        std::swap(fValue, other.fValue);
        std::swap(fHeld, other.fHeld);
        return *this;
    }
    // A request's own variable costs no release: only a site's is counted.
    ~FoundVar() {
        if (fHeld) Release();
    }

    Variant* Get() const { return fValue; }
    Variant* operator->() const { return fValue; }
    Variant& operator*() const { return *fValue; }
    explicit operator bool() const { return fValue != nullptr; }
    operator Variant*() const& { return fValue; }
    operator Variant*() const&& = delete;

private:
    void Release() {
        var_ref_t_ counted;
        counted.Adopt(fHeld);
    }

    Variant* fValue = nullptr;
    Variant* fHeld = nullptr;  // counted, for a site session's only
};

class CommandTag;
class DataOutputFilter;
class OPExecState;
class PrivateVar;
class Variant;
enum class StandardEntry : unsigned;

enum SessionFlags : std::uint32_t {
    kSessionThreadRoot = 0x1,    // registered by SetToRoot
    kSessionSharesParams = 0x2,  // parameter sets, swaps and dispatch go to the parent
    kSessionTypeInit = 0x4,      // the session of a type initialiser
    kSessionSite = 0x8,          // a site session
};

// Command tags by name; ASCII letters compare without case.
using CommandTagMap =
    std::unordered_map<CharBuffer, CommandTag*, charbuffer_hash_compare, charbuffer_hash_compare>;

// Orders 8-bit names without regard to ASCII letter case. A name is found by its text as well, with
// no buffer made for it.
struct CharBufferCaseLess {
    using is_transparent = void;
    bool operator()(CharBuffer const& a, CharBuffer const& b) const;
    bool operator()(CharBuffer const& a, char const* b) const;
    bool operator()(char const* a, CharBuffer const& b) const;
};

using NamedActionSets = std::map<icu::UnicodeString, InlineResults, compare_string_less>;
using PrivateVarMap = std::map<CharBuffer, PrivateVar*, CharBufferCaseLess>;
using OutputFilterList = std::vector<DataOutputFilter*>;

namespace detail {
// Counts the sessions this thread made roots: root hints of call scopes made before are not trusted.
inline thread_local std::uint32_t tRootEpoch = 1;
}  // namespace detail

class SessionInfo {
public:
    // A context below `parent` (may be null), registered in the parent's children list.
    explicit SessionInfo(SessionInfo* parent);
    // Runs the private objects' destructors ("_at_end" handlers of a thread root), deletes the
    // remaining children, disposes the action sets and unlinks from the parent.
    ~SessionInfo();
    SessionInfo(SessionInfo const&) = delete;
    SessionInfo& operator=(SessionInfo const&) = delete;

    // The site session of `site`, created on first use; -1: the topmost ancestor of the calling
    // thread's root, or null when the thread has no root.
    static SessionInfo* GetSiteSession(int site);
    // The first thread root up the chain from `session`; with null, the calling thread's root. A root
    // itself, and a call scope whose root hint holds, answer without a call: every halt test asks.
    static SessionInfo* GetRootSession(SessionInfo* session) {
        if (session) {
            if (session->IsThreadRoot()) return session;
            if (session->fRootEpoch.load(std::memory_order_relaxed) == detail::tRootEpoch) {
                SessionInfo* hint = session->fRootHint.load(std::memory_order_relaxed);
                if (!hint) return nullptr;
                if (hint->IsThreadRoot()) return hint;
            }
        }
        return FindRootSession(session);
    }
    // The thread root this context's root hint holds, or null when it holds none (then ask
    // GetRootSession).
    SessionInfo* HintedRoot() const {
        if (fRootEpoch.load(std::memory_order_relaxed) != detail::tRootEpoch) return nullptr;
        SessionInfo* hint = fRootHint.load(std::memory_order_relaxed);
        return hint && hint->IsThreadRoot() ? hint : nullptr;
    }
    // Remembers the thread root this context's chain leads to now, as a call scope does, so that every
    // halt test of code running in it finds the root without a walk; nothing when the chain has no
    // root. For a context the request thread makes, runs in and ends, below parents that outlive it.
    void KeepRootHint();
    // The calling thread's root followed down to its deepest first child (each step under the child
    // lock): the context hooks run in when their state has none. Null when the thread has no root.
    static SessionInfo* GetDeepestFirstSession();

    // Whether code running in `session` is the site's own start-up (its thread root is the site
    // session), which works on the site's values themselves; a request gets copies of them.
    static bool IsSiteStartup(SessionInfo* session) {
        SessionInfo* root = GetRootSession(session);
        return root && root->IsSiteSession();
    }

    // Registers this session as the calling thread's root and creates the standard page variables.
    // Throws osException (kErrAssertion) when the thread already has a root.
    SessionInfo* SetToRoot();
    // Undoes SetToRoot (the "_at_end" handlers run); the registering thread's map entry goes,
    // whichever thread calls it.
    void RemoveFromRoot();

    void AddChildSession(SessionInfo* child);
    void RemoveChildSession(SessionInfo* child);

    // The variable scope of one call of compiled code below `parent` (flagged kSessionSharesParams).
    // EndCallScope ends it as deleting would; a scope left with nothing but its emptied variables
    // map is kept for the next call on this thread instead of being freed.
    static SessionInfo* NewCallScope(SessionInfo* parent);
    static void EndCallScope(SessionInfo* scope);
    struct CallScopeEnd {
        void operator()(SessionInfo* scope) const { EndCallScope(scope); }
    };
    // Frees the kept scopes; the thread's root state calls it when it ends (scopes are kept only
    // while the thread has one).
    static void FreeSpareCallScopes();

    // Shares variables, tag map and command tags with `dest`.
    void CopyTo(SessionInfo* dest) const;

    void Reset();
    void ResetVariables();
    // Lets go of the request's page variables (the root's variables but the standard ones: output,
    // header, result, tags, end handlers), one at a time and without making anything, for a page
    // stopped because memory ran out: its error reply then has the room they held.
    void DropPageVariables();
    // Reset for a thread root that serves the thread's next request: children left behind are also
    // deleted, command tags dropped and flags but the root's cleared; the current parameter and
    // result sets, when nothing else holds them, are made like new instead of being disposed.
    void ResetRequestRoot();

    // Lookups (none throws for a missing name; all return null or 0 instead).
    FoundVar FindVarDeep(icu::UnicodeString const& name);
    FoundVar FindVarDeep(icu::UnicodeString const& name) const;
    FoundVar FindVarDeep(var_hash_key_t_ const& name);
    FoundVar FindVarDeep(var_hash_key_t_ const& name) const;
    // FindVarDeep of the name of `which`. A session that is no site session and whose map only this
    // thread reads (no shared guard) answers its own miss through FindStandardEntry; an entry it
    // holds, and the sessions above, are asked as FindVarDeep asks them.
    FoundVar FindStandardDeep(StandardEntry which);
    // This session's own entry under `name`, an entry without a value answering none (a site
    // session's value counted); `found` tells whether the entry exists.
    FoundVar FindOwnVar(var_hash_key_t_ const& name, bool& found) const;
    // Counted: a site's tag that another thread replaces or removes meanwhile stays valid while the
    // handle holds it.
    var_ref_t_ FindSubstitutionTagDeep(icu::UnicodeString const& name) const;
    // The code flags of the tag FindSubstitutionTagDeep finds, read under the lock of the map that
    // holds it (0: none, or no code).
    unsigned int SubstitutionTagFlagsDeep(icu::UnicodeString const& name) const;
    // The same for a call site that names the tag by the same constant every time (`site`: that
    // constant, held counted while remembered): what the site found on this thread answers again
    // while it was found in the first tag map of this chain, not a site session's, and that map has
    // changed no entry since; or it was found in a site session's map (held counted) and no shared
    // map has changed since.
    Variant* FindSubstitutionTagAt(icu::UnicodeString const& name, Variant* site) const;
    // Its answer without a call when the site found its tag in this session's own tag map last on
    // this thread and the map has changed no entry since; null otherwise, when FindSubstitutionTagAt
    // answers. Inline in runtime/CallSiteLookup.h.
    Variant* KnownTagAt(Variant const* site) const;
    // The same also for a session without a tag map of its own, through the first map above that
    // it remembers, and for a site session's tag that FindSubstitutionTagAt remembers above that
    // map: for the calls whose text is written out, such as a listed row's fields, which run in such
    // contexts. It tests more than KnownTagAt does, which the other calls keep. Inline in
    // runtime/CallSiteLookup.h.
    Variant* KnownTagInChainAt(Variant const* site) const;
    // Lets go of the site tags this thread's call sites hold, and of the site variables its lookups
    // hold; the thread's root state calls it when it ends.
    static void ForgetSiteTags();
    CommandTag* FindCommandTagDeep(CharBuffer const& name) const;
    int GetLooperCount(icu::UnicodeString const& name) const;
    // The same for a stack named by a constant of static storage, whose address stands for the
    // name: the entry of this session's own variables found last on this thread answers again while
    // that map has changed no entry since. Inline in runtime/CounterLookup.h.
    inline int GetLooperCountAt(UChar const* constant) const;

    Variant* GetVariables() { return Vars().Get(); }
    Variant* GetVariables() const { return Vars().Get(); }

    // The arguments of a call bound to its declared parameters before the scope's variables map
    // holds them: a call whose code reads nothing but its parameters makes no map entries. They join
    // the map, in binding order, as soon as anything else reaches the variables. Only an empty call
    // scope binds this way (CanBindLazily), at most kLazyBindings names.
    static constexpr int kLazyBindings = 4;
    bool CanBindLazily(std::size_t count) const;
    // Binds `name` to `value` (shared, not copied); `name` must differ from the names bound before.
    // The name is not copied either: it is a declared parameter of the code the call runs, which
    // outlives the binding (the scope ends, or moves its bindings into the map, before the call does).
    void BindLazily(icu::UnicodeString const& name, Variant* value, OPExecState* state);
    // The handle bound under `name` (without case), or null; the map is not looked at.
    var_ref_t_* FindLazyBinding(icu::UnicodeString const& name) const {
        return fLazyCount ? FindLazyIn(name) : nullptr;
    }
    Variant* GetTagRegistry() { return TagMap().Get(); }
    Variant* GetTagRegistry() const { return TagMap().Get(); }
    // Created (empty) on first use by either form.
    CommandTagMap* GetCommandTagRegistry();
    CommandTagMap* GetCommandTagRegistry() const;

    // The effective user: the first session up the chain with a user of its own, else the topmost.
    // Inline: every permission test of a tag call asks.
    OXUser& GetUser() {
        SessionInfo* session = this;
        while ((!session->fUser || session->fUser->fID == 0) && session->fParent) session = session->fParent;
        return session->GetOwnUser();
    }
    // This session's own user block (a session below another makes it on first use).
    OXUser& GetOwnUser() {
        if (!fUser) fUser = std::make_unique<OXUser>();
        return *fUser;
    }

    // Page output and header text of the thread root, writable in place. A page output holding bytes
    // (an image) is made empty text again by GetHTMLReply.
    icu::UnicodeString* GetHTMLReply();
    icu::UnicodeString* GetHTTPHeader();
    // The page output's value itself: text, or a bytes value that the service sends as it is.
    Variant* GetHTMLReplyValue();

    // The request's result code and message, kept in the thread root's variables. An empty
    // message reads as the error table's text of the current code. Setting throws nothing: without
    // memory for it the result stays as it was.
    int GetResultCode() const;
    void SetResultCode(int code);
    // The text stays valid until the message is changed.
    UChar const* GetResultMessage() const;
    void SetResultMessage(UChar const* text);

    PrivateVar* GetPrivateVar(char const* name, bool deep);
    // Takes ownership of `object`; an object already stored under the name is destroyed first.
    void AddPrivateVar(char const* name, PrivateVar* object);
    // Destroys every private object; a thread root then gets a fresh "_at_end" runner.
    void ResetPrivateVars();

    OutputFilterList& GetOutputFilters();

    // Action sets (SessionInfoParams.cpp). Every session has current sets; named sets live in the
    // map of the first thread root up the chain (of the topmost session for a chain without root), so
    // concurrent requests never share them. A session flagged kSessionSharesParams whose parent is no
    // site session uses its parent's sets and swaps. The parameter-set values are counted by the sets.
    //
    // The parameter or result set of this session (null or empty name) or of the named inline, made
    // on demand. Null when no parameter-set factory is installed.
    Variant* GetInputParams(UChar const* name) const;
    Variant* GetOutputParams(UChar const* name) const;
    // A copy of the named sets of the thread root (made when absent), or of its current sets.
    InlineResults GetParams(UChar const* name);
    // Makes the named sets current, saving the current ones; UnSwapParams stores the current sets
    // under the name and restores the saved ones.
    void SwapParams(UChar const* name);
    void UnSwapParams(UChar const* name);
    // Disposal closes a kept connection (while the set is current), releases the set's values,
    // deletes its records and empties the set.
    int DisposeInlineNoSave(InlineResults& set);
    // The same, keeping the current sets.
    int DisposeInline(InlineResults& set);
    // The module function owning the kept connection: this session's or its nearest ancestor's.
    orvik_datasource_func_t GetDatasourceFunc() const;
    // A different function first closes the kept connection with the old one.
    void SetDatasourceFunc(orvik_datasource_func_t function);
    // Closes a connection kept before (with the data-source record set), then keeps `connection`.
    void SetDSConnection(void* connection);
    // This session's kept connection, or one of an ancestor (no site session) served by the same
    // function for the same host.
    void* GetDSConnection();

    // Database action dispatch (SessionInfoDispatch.cpp). DoDBActivity makes the named sets current
    // (none: the current ones) and calls the operation of the current data-source record's object
    // that the action code names: its result, or 0 when nothing was dispatched. Execute runs the
    // action under the security check and stores the outcome as the request's result code; a code
    // already set stops every action but a delete under -800 (a missing required field). What a data
    // source throws propagates, with the swap undone.
    int DoDBActivity(UChar const* name);
    void Execute(UChar const* name);

    SessionInfo* GetParent() const { return fParent; }
    // The flag word is atomic because the server's shutdown reads it from another thread.
    std::uint32_t GetFlags() const { return fFlags.load(std::memory_order_relaxed); }
    void SetFlags(std::uint32_t flags) { fFlags.fetch_or(flags, std::memory_order_relaxed); }
    void ClearFlags(std::uint32_t flags) { fFlags.fetch_and(~flags, std::memory_order_relaxed); }
    bool IsThreadRoot() const { return (GetFlags() & kSessionThreadRoot) != 0; }
    bool IsSiteSession() const { return (GetFlags() & kSessionSite) != 0; }
    pthread_t GetThreadID() const { return fThreadID.load(std::memory_order_acquire); }

    // Set by the server's shutdown from another thread; the running code then aborts.
    bool IsShutdown() const { return fShutdown.load(std::memory_order_acquire) != 0; }
    void SetShutdown() { fShutdown.store(1, std::memory_order_release); }

    // Children in creation order. Thread roots and site sessions: hold the child lock while walking.
    osCriticalSection& GetChildLock() const { return fChildLock; }
    std::vector<SessionInfo*> const& GetChildren() const { return fChildren; }

    InlineResults& GetCurrentSets() { return fCurrent; }
    NamedActionSets* GetNamedActionSets() { return fNamedSets; }
    std::vector<InlineResults>& GetSavedSets() { return fSaved; }

    // Client texts of the request, filled by the connector's parameter object; made on first use (the
    // sessions of calls never have any).
    CharBuffer& GetQueryText() { return Texts().query; }
    CharBuffer& GetRequestBody() { return Texts().body; }
    CharBuffer& GetPagePath() { return Texts().path; }
    CharBuffer& GetCookieText() { return Texts().cookies; }
    CharBuffer& GetContentType() { return Texts().contentType; }

    // The reader-writer lock of a site session's containers (see the top of this file).
    std::shared_mutex& GetContainerLock() const { return fContainerLock; }

    static constexpr pthread_t kNoThread = static_cast<pthread_t>(-1);

private:
    friend class StSessionReadLock;
    friend class StSessionWriteLock;

    // GetRootSession's walk up the chain (and its look-up of the calling thread's root).
    static SessionInfo* FindRootSession(SessionInfo* session);
    // The session whose variables hold the request's results: the thread root above this one, or
    // this session itself when its chain has no root.
    SessionInfo* ResultSession() const;
    // The value under `name` in one of this session's maps (taking the container lock of a site
    // session); `found` tells whether the entry exists. With `create`, an entry without a value
    // gets a new null value.
    Variant* FindIn(var_ref_t_ const& mapRef, icu::UnicodeString const& name, bool create, bool& found) const;
    Variant* FindIn(var_ref_t_ const& mapRef, var_hash_key_t_ const& name, bool create, bool& found) const;
    // The same, inserting the entry when missing.
    Variant* EnsureIn(var_ref_t_ const& mapRef, icu::UnicodeString const& name);
    Variant* EnsureIn(var_ref_t_ const& mapRef, var_hash_key_t_ const& name);
    // A standard variable of this session's own variables, as EnsureIn / FindIn (without `create`)
    // answer it.
    Variant* EnsureStandard(var_hash_key_t_ const& name, StandardEntry which);
    Variant* FindStandard(var_hash_key_t_ const& name, StandardEntry which) const;
    template <class Key>
    Variant* FindKey(var_ref_t_ const& mapRef, Key const& name, bool create, bool& found) const;
    template <class Key>
    Variant* EnsureKey(var_ref_t_ const& mapRef, Key const& name);
    // FindKey for a site session's map: the value counted under the lock.
    template <class Key>
    FoundVar HoldKey(var_ref_t_ const& mapRef, Key const& name, bool create, bool& found) const;
    template <class Key>
    FoundVar FindVarDeepKey(Key const& name);
    template <class Key>
    FoundVar FindVarDeepKey(Key const& name) const;
    // The walk of the tag maps up the chain (a session without one passed over) to the first map
    // holding `name`: `read` gets its entry while that map is locked, or null when no map holds it;
    // answers what `read` answers.
    template <class Read>
    auto ReadTagDeep(icu::UnicodeString const& name, Read&& read) const;
    void CreateStandardVariables(bool reserveReply);
    // A site session's variables and tag map become its shared maps, guarded by the container lock,
    // their type frozen.
    void GuardSharedMaps();
    void DisposeNamedSets();
    // Ends pending swaps: the current slot then holds the sets this session owns again.
    void DropPendingSwaps();
    void DisposeCurrentSets();
    // Disposes the current sets but keeps a parameter and a result set that only the slot holds,
    // made like new.
    void RecycleCurrentSets();
    void ResetRequestTexts();
    // Children go first to last; each is unlinked before it is destroyed, so the list shrinks even
    // for a child that names another session as its parent.
    void DeleteChildren();
    // The session whose map holds named sets: the first thread root up the chain, else the topmost.
    SessionInfo* NamedSetsOwner() const;
    // The entry of `name` in this session's map, inserted when absent, with missing parameter and
    // result sets made (`make`). Copied out under the site lock.
    InlineResults NamedEntry(UChar const* name, bool make);
    // Stores `sets` under `name`; members of the old entry that nothing else holds are disposed.
    void StoreNamedEntry(UChar const* name, InlineResults const& sets);
    // Adds every set member held by `session` and the sessions below it.
    static void AddTreeMembers(SessionInfo const* session, std::set<void const*>& held);
    var_ref_t_& TagMap() const;
    // The first session at or above this one that has a tag map (a site session always has one),
    // or null. Kept while no session gained a tag map, a parent or its end since (sTagChainEpoch).
    SessionInfo const* TagStart() const;
    // FindSubstitutionTagAt in a site session's tag map (and above it): what the site found on this
    // thread, counted, answers again while the shared maps' count stays. `read` (when given) gets
    // the count the answer stands for when this map gave it, else 0.
    Variant* FindSiteTagAt(icu::UnicodeString const& name, Variant* site,
                           std::uint64_t* read = nullptr) const;
    // GetLooperCountAt when this thread remembers no entry for the constant in `map`, this session's
    // own variables (null: a site session's, or none): looked up, and remembered when found there.
    [[gnu::noinline]] int LooperCountFound(var_hash_map_t_* map, UChar const* constant) const;
    static void TagChainChanged() { sTagChainEpoch.fetch_add(1, std::memory_order_relaxed); }
    // The variables map, with the lazy bindings moved into it first.
    var_ref_t_& Vars() const {
        if (fLazyCount) MoveLazyBindings();
        return fVariables;
    }
    void MoveLazyBindings() const;
    var_ref_t_* FindLazyIn(icu::UnicodeString const& name) const;
    // Drops the lazy bindings without moving them; answers whether releasing them ran no code.
    bool DropLazyBindings();
    // Whether this call scope holds nothing but its variables map, which only it counts.
    bool IsBareCallScope() const;
    Variant* CurrentInput();
    Variant* CurrentOutput();
    void DestroyOutputFilters();
    // Whether the entry is this session's "_at_end" runner, and destroying it now would run nothing.
    bool IsIdleRunner(PrivateVarMap::value_type const& entry) const;

    struct RequestTexts {
        CharBuffer query;        // 'kfor'
        CharBuffer body;         // 'post'
        CharBuffer path;         // 'scnm'
        CharBuffer cookies;      // 'koky'
        CharBuffer contentType;  // 'ctyp'
    };
    RequestTexts& Texts() {
        if (!fTexts) fTexts = std::make_unique<RequestTexts>();
        return *fTexts;
    }

    // A session without a parent (a site session, a top) has its block from the start: request
    // threads read a site session's user concurrently, so it is never made lazily there.
    std::unique_ptr<OXUser> fUser;
    InlineResults fCurrent;
    mutable var_ref_t_ fVariables;  // 'map_' value of the page variables; reached through Vars()
    struct LazyBinding {
        icu::UnicodeString const* name = nullptr;
        var_ref_t_ value;
    };
    mutable LazyBinding fLazy[kLazyBindings];
    mutable int fLazyCount = 0;
    // 'map_' value: tag name to code value; may be shared (CopyTo). A session below another makes it
    // on first use (the scope of a call seldom defines a tag); a session without a parent has it
    // from the start, since request threads read a site session's map concurrently.
    mutable var_ref_t_ fTagMap;
    mutable SessionInfo const* fTagStart = nullptr;  // see TagStart
    mutable std::uint64_t fTagStartEpoch = 0;        // 0: not worked out
    static std::atomic<std::uint64_t> sTagChainEpoch;
    mutable CommandTagMap* fCommandTags = nullptr;  // owned; CommandTag objects are not
    SessionInfo* fParent = nullptr;                 // not owned
    mutable osCriticalSection fChildLock;
    std::vector<SessionInfo*> fChildren;         // owned; guarded by fChildLock in roots and sites
    NamedActionSets* fNamedSets = nullptr;       // owned; thread roots, root-less tops
    std::vector<InlineResults> fSaved;           // displaced current sets; the first is this session's
    OutputFilterList* fOutputFilters = nullptr;  // owned, with its filters
    PrivateVarMap* fPrivateVars = nullptr;       // owned, with its objects
    std::atomic<std::uint32_t> fFlags{0};
    std::atomic<pthread_t> fThreadID{kNoThread};  // read by shutdown from another thread
    std::atomic<std::uint8_t> fShutdown{0};
    std::unique_ptr<RequestTexts> fTexts;
    mutable std::shared_mutex fContainerLock;  // site sessions only: guards the containers
    // Of a call scope: the thread root its chain led to when it was made (null: none), so that a
    // deep call finds its root without walking. Trusted while no session of the making thread
    // became a root since (fRootEpoch) and the hinted one is still a root. Atomic only because the
    // server's shutdown may look up a root from another thread.
    std::atomic<SessionInfo*> fRootHint{nullptr};
    std::atomic<std::uint32_t> fRootEpoch{0};

    // Process-wide maps, made on first use and never destroyed: site sessions live until the process
    // ends, and threads may still look up their roots while static objects are being destroyed.
    static std::map<pthread_t, SessionInfo*>& sThreadMap();  // guarded by sThreadMapLock()
    static osCriticalSection& sThreadMapLock();
    static std::map<int, SessionInfo*>& sSiteMap();  // guarded by sSiteMapLock(); never loses an entry
    static osCriticalSection& sSiteMapLock();
};

// Shared hold on a site session's containers; nothing for other sessions.
class StSessionReadLock {
public:
    explicit StSessionReadLock(SessionInfo const* session)
        : fLock(session && session->IsSiteSession() ? &session->fContainerLock : nullptr) {
        if (fLock) fLock->lock_shared();
    }
    ~StSessionReadLock() {
        if (fLock) fLock->unlock_shared();
    }
    StSessionReadLock(StSessionReadLock const&) = delete;
    StSessionReadLock& operator=(StSessionReadLock const&) = delete;

private:
    osServerLockHold fHold;  // a site session's lock is a server lock for the watchdog
    std::shared_mutex* fLock;
};

// Exclusive hold on a site session's containers; nothing for other sessions. Code that inserts
// into or erases from a site session's variables, tag map or command tags holds one; taking it
// counts as a change of the shared maps (SharedMapGeneration).
class StSessionWriteLock {
public:
    explicit StSessionWriteLock(SessionInfo const* session)
        : fLock(session && session->IsSiteSession() ? &session->fContainerLock : nullptr) {
        if (fLock) {
            fLock->lock();
            SharedMapChanging();
        }
    }
    ~StSessionWriteLock() {
        if (fLock) fLock->unlock();
    }
    StSessionWriteLock(StSessionWriteLock const&) = delete;
    StSessionWriteLock& operator=(StSessionWriteLock const&) = delete;

private:
    osServerLockHold fHold;  // a site session's lock is a server lock for the watchdog
    std::shared_mutex* fLock;
};

// Owns a session made below `parent` for the duration of a block.
class StSessionInfo {
public:
    explicit StSessionInfo(SessionInfo* parent) : fSession(new SessionInfo(parent)) {}
    ~StSessionInfo() { delete fSession; }
    StSessionInfo(StSessionInfo const&) = delete;
    StSessionInfo& operator=(StSessionInfo const&) = delete;

    SessionInfo* Get() const { return fSession; }
    SessionInfo* operator->() const { return fSession; }

private:
    SessionInfo* fSession;
};

// The named action sets of `session` made current for a block (SwapParams) and swapped back on every
// way out (UnSwapParams). A null or empty name swaps nothing. The name is copied.
class StSwapParams {
public:
    StSwapParams(SessionInfo* session, UChar const* name);
    StSwapParams(SessionInfo* session, icu::UnicodeString const& name);
    ~StSwapParams();
    StSwapParams(StSwapParams const&) = delete;
    StSwapParams& operator=(StSwapParams const&) = delete;

private:
    SessionInfo* fSession;
    icu::UnicodeString fName;
};

// Tells the module function to close its kept connection: calls it with action 13 in an execution
// state of `session`. The module finds the connection through the session; `connection` is not passed.
void ResetDataSourceConn(void* connection, orvik_datasource_func_t function, DataSourceRec const* record,
                         SessionInfo* session);

// Names of the standard page variables of a thread root (prehashed: every request looks them up).
extern var_hash_key_t_ const kHTTPHeaderName;      // "__http_header__"
extern var_hash_key_t_ const kTagsName;            // "__tags__"
extern var_hash_key_t_ const kHTMLReplyName;       // "__html_reply__"
extern var_hash_key_t_ const kResultCodeName;      // "__result_code__"
extern var_hash_key_t_ const kResultMessageName;   // "__result_message__"
extern var_hash_key_t_ const kAtEndName;           // "_at_end"
extern var_hash_key_t_ const kOutputEncodingName;  // "__encoding__"
extern var_hash_key_t_ const kEmailResponseName;   // "__email_response__"

}  // namespace orvik

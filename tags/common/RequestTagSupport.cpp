/*
 * Gives tags their common access to the request: its input parameters, the tag's own name and
 * state, string output, cookie dates and the variables of the root session. The lookups pass null
 * along, so a tag run without a session gets null or empty text; AskOrThrow is the exception and
 * throws. Root variables are looked up, created and removed under the holder's write lock.
 */
#include "tags/common/RequestTagSupport.h"

#include <cstdio>
#include <ctime>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "text/OPEncoding.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik::request_tags {

WebInputParams* InputOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

// The caller owns the answer. Null stands for no session, no input or no answer alike.
std::unique_ptr<CharBuffer> Ask(SessionInfo* session, RequestParamKeyword keyword) {
    WebInputParams* params = InputOf(session);
    return std::unique_ptr<CharBuffer>(params ? params->GetNamedParam(keyword, nullptr) : nullptr);
}

std::unique_ptr<CharBuffer> AskOrThrow(SessionInfo* session, RequestParamKeyword keyword) {
    std::unique_ptr<CharBuffer> answer = Ask(session, keyword);
    if (!answer) throw osException(kNoAnswer, kErrNilPointer);
    return answer;
}

icu::UnicodeString CalledName(Tag const* tag) {
    Variant const* name = tag && tag->value.Get() ? tag->value.Get()->GetReferenceDeep() : nullptr;
    icu::UnicodeString const* text = name ? name->GetStringT(nullptr) : nullptr;
    return text ? *text : icu::UnicodeString();
}

Variant* ParamAt(std::deque<var_pair_t_>& params, std::size_t i) {
    if (i >= params.size() || !params[i].first.Get()) return nullptr;
    return params[i].first.Get()->GetReferenceDeep();
}

// The tag's own state comes first; the innermost running one serves a missing tag or a tag without
// a state.
OPExecState* StateOf(Tag const* tag) {
    return tag && tag->state ? tag->state : GetInnermostExecState();
}

void AppendUtf8(Variant* output, OPExecState* state, std::string_view utf8) {
    if (!output) return;
    Variant* target = output->GetReferenceDeep();
    // A value that is already a string is left alone, so the new text lands after the old.
    if (target->type != kStringType) target->SetType(kStringType, state);
    if (icu::UnicodeString* text = target->GetStringTNC(state))
        text->append(
            icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int>(utf8.size()))));
}

void ReturnString(Variant* result, std::string_view utf8) {
    if (!result) return;
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int>(utf8.size())));
    OPNormalizeString(text);
    result->SetString(text.getBuffer(), text.length());
}

// The reference points to this thread's kept text, which the next call for another second
// overwrites; copy it to hold it longer.
std::string const& CookieDate(long long secondsSinceEpoch) {
    // A thread's cookies of one second share their date: the text of the last second asked is kept.
    thread_local long long lastSecond = 0;
    thread_local std::string lastText;
    // The test for empty text matters for second 0, which equals the initial lastSecond before
    // anything has been formatted.
    if (secondsSinceEpoch == lastSecond && !lastText.empty()) return lastText;
    static char const* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static char const* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t const when = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    static std::string const kNone;
    // A failed conversion returns empty text and leaves the kept date untouched.
    if (!gmtime_r(&when, &utc)) return kNone;
    // "%s, %02d-%s-%d %02d:%02d:%02d GMT", written out: every thread formats each new second anew.
    std::string text;
    text.reserve(32);
    auto two = [&text](int n) {
        // Writes exactly two digits: 7 gives "07" and 42 gives "42".
        text += static_cast<char>('0' + n / 10 % 10);
        text += static_cast<char>('0' + n % 10);
    };
    // Second 0 gives "Thu, 01-Jan-1970 00:00:00 GMT", 29 characters, within the 32 reserved.
    text.append(kDays[utc.tm_wday % 7]).append(", ");
    two(utc.tm_mday);
    text.append(1, '-')
        .append(kMonths[utc.tm_mon % 12])
        .append(1, '-')
        .append(std::to_string(utc.tm_year + 1900));
    text += ' ';
    two(utc.tm_hour);
    text += ':';
    two(utc.tm_min);
    text += ':';
    two(utc.tm_sec);
    text.append(" GMT");
    lastSecond = secondsSinceEpoch;
    lastText = std::move(text);
    return lastText;
}

namespace {

// Falls back to the given session when it has no root; null stays null.
SessionInfo* ResultHolder(SessionInfo* session) {
    SessionInfo* root = SessionInfo::GetRootSession(session);
    return root ? root : session;
}

}  // namespace

namespace {

// Serves both key types with one body. The lock covers the work on the map and is released on
// return, before the caller uses the value.
template <typename Key>
Variant* RootVariableOf(SessionInfo* session, Key const& name, bool create) {
    SessionInfo* holder = ResultHolder(session);
    Variant* variables = holder ? holder->GetVariables() : nullptr;
    if (!variables) return nullptr;
    // The root is a site session while start-up scripts run: its map changes under its lock.
    StSessionWriteLock hold(holder);
    var_hash_map_t_* map = variables->GetMap();
    if (!map) return nullptr;
    if (!create) {
        // Uses find, because operator[] would insert an entry for a name that was merely asked
        // for.
        auto found = map->find(name);
        return found == map->end() ? nullptr : found->second.Get();
    }
    // Inserts the name if it is new, so repeated calls reach the same entry.
    return (*map)[name].AssureVar(nullptr);
}

}  // namespace

Variant* RootVariable(SessionInfo* session, icu::UnicodeString const& name, bool create) {
    return RootVariableOf(session, name, create);
}

Variant* RootVariable(SessionInfo* session, var_hash_key_t_ const& name, bool create) {
    return RootVariableOf(session, name, create);
}

// A missing holder, map or name ends the call quietly, with nothing removed.
void RemoveRootVariable(SessionInfo* session, icu::UnicodeString const& name) {
    SessionInfo* holder = ResultHolder(session);
    Variant* variables = holder ? holder->GetVariables() : nullptr;
    if (!variables) return;
    var_ref_t_ removed;
    {
        StSessionWriteLock hold(holder);
        var_hash_map_t_* map = variables->GetMap();
        if (!map) return;
        auto found = map->find(name);
        if (found == map->end()) return;
        // Takes the value out before the erase, so that erasing the entry under the lock does not
        // release it.
        removed.Adopt(found->second.Take());
        map->erase(found);
    }
    // Released after the lock: a value's destroy hook may run page code.
    removed.Remove(nullptr);
}

}  // namespace orvik::request_tags

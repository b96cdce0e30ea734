/*
 * Answers two yes-or-no tags by sorting a call's parameters into keywords and one text, then
 * combining a syntax check with optional list matches. Format hands the call node to ValidateEmail
 * or ValidateUrl, which resolve the parameters through Params and recognise keywords with
 * IsKeyword. The Compare functions differ only in the test they give AnyEntry, which splits the
 * list. Nothing outlives a call but the shared empty text in TextOf.
 */
#include "tags/string/ValidationTags.h"

#include <deque>

#include "data/TagRegistry.h"
#include "runtime/Tag.h"
#include "text/Validation.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kModuleName[] = "OrvikTags";

// The leading dot is part of the ending: "example.com" matches ".com", while "telecom" does not.
constexpr char16_t const* kEmailDomains[] = {u".com", u".net", u".org", u".edu", u".gov", u".mil", u".int"};

// One written parameter: its name part (a plain parameter itself) and value part (a null value for a
// keyword given alone).
struct Param {
    Variant* name;
    Variant* value;
};

// The returned entries hold bare pointers taken from `pairs`, so the caller declares that deque
// itself and keeps it alive as long as it uses the entries or texts read from them.
std::deque<Param> Params(Tag const* tag, std::deque<var_pair_t_>& pairs) {
    tag->Resolve(&pairs, nullptr);
    std::deque<Param> params;
    for (var_pair_t_& pair : pairs) {
        Variant* name = pair.first.Get();
        params.push_back({name ? name->GetReferenceDeep() : nullptr, pair.second.Get()});
    }
    return params;
}

// Never returns null: a missing value, or one that yields no string, becomes the shared empty
// text. That object is never deleted, so callers may keep the pointer without owning it.
icu::UnicodeString const* TextOf(Variant const* value, OPExecState* state) {
    static icu::UnicodeString const* const kEmpty = new icu::UnicodeString;
    icu::UnicodeString const* text = value ? value->GetStringT(state) : nullptr;
    return text ? text : kEmpty;
}

// The parameter is the keyword `word` ("-hostname"), written with or without its "-", in any case.
bool IsKeyword(Param const& p, OPExecState* state, char16_t const* word) {
    // Only string values can be keywords; a number or other type falls through to the caller's
    // plain-parameter branch.
    if (!p.name || p.name->type != kStringType) return false;
    icu::UnicodeString const& text = *TextOf(p.name, state);
    icu::UnicodeString const dashed(word);
    // The second comparison drops the first character of `word`, so every keyword passed here must
    // begin with "-". A plain text that reads "domain" is therefore taken as the keyword too.
    return text.caseCompare(dashed, U_FOLD_CASE_DEFAULT) == 0 ||
           text.caseCompare(dashed.tempSubString(1), U_FOLD_CASE_DEFAULT) == 0;
}

bool IsKeyword(Param const& p, OPExecState* state, char16_t const* word, char16_t const* plural) {
    return IsKeyword(p, state, word) || IsKeyword(p, state, plural);
}

// Calls `match` with each non-empty entry of the list until one answers true.
template <typename Match>
bool AnyEntry(icu::UnicodeString const& list, Match&& match) {
    // For "a,,b" the entries tried are [0,1) and [3,4); the empty one at 2 is skipped. The last
    // round sets `end` to the length 4 and `start` to 5, which ends the loop. `match` gets a
    // temporary view into the list and must not keep it.
    int start = 0;
    while (start <= list.length()) {
        int end = list.indexOf(u',', start);
        if (end < 0) end = list.length();
        if (end > start && match(list.tempSubStringBetween(start, end))) return true;
        start = end + 1;
    }
    return false;
}

OPExecState* StateOf(Tag const* tag) {
    return tag->state ? tag->state : GetInnermostExecState();
}

}  // namespace

char const* ValidEmailTag::GetModuleName() const {
    return kModuleName;
}

void ValidEmailTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (output) output->SetBool(tag && ValidateEmail(tag, session));
}

SubstitutionTag* ValidEmailTag::NewValidEmailTag() {
    return new ValidEmailTag();
}

void ValidEmailTag::Register(TagRegistry* registry) {
    registry->RegTag("valid_email", &NewValidEmailTag, "", 0);
}

bool ValidEmailTag::ValidateEmail(Tag const* tag, SessionInfo*) {
    int const count = tag->ParamCount();
    // Room for the address and one each of the three keywords.
    if (count > 4) return false;
    OPExecState* state = StateOf(tag);
    std::deque<var_pair_t_> pairs;
    icu::UnicodeString const* hosts = nullptr;
    icu::UnicodeString const* domains = nullptr;
    icu::UnicodeString const* address = nullptr;
    bool standard = false;
    for (Param const& p : Params(tag, pairs)) {
        if (IsKeyword(p, state, u"-hostname", u"-hostnames")) {
            hosts = TextOf(p.value, state);
        } else if (IsKeyword(p, state, u"-domain", u"-domains")) {
            // A keyword given without a value yields an empty list, which is still a restriction:
            // it matches no domain.
            domains = TextOf(p.value, state);
        } else if (IsKeyword(p, state, u"-standarddomains")) {
            standard = true;
        } else {
            if (!p.name || p.name->type != kStringType) return false;
            // A later plain parameter replaces an earlier one, so the last address counts.
            address = TextOf(p.name, state);
            if (address->isEmpty()) return false;
        }
    }
    if (!address) return false;
    Validation const check(address);
    // A lone address gets the full syntax check. With any further parameter, the local part is
    // checked and the domain has to match one of the restrictions; two plain texts and no keyword
    // therefore give false.
    if (count == 1) return check.ValidateEmail();
    if (!check.ValidateEmailLocalPart()) return false;
    icu::UnicodeString const domain = check.GetEmailDomain();
    // The restrictions are alternatives: one match is enough, and a failed list falls through to
    // the next.
    if (hosts && CompareDomainName(domain, *hosts)) return true;
    if (domains && CompareDomain(domain, *domains)) return true;
    if (standard)
        for (char16_t const* ending : kEmailDomains)
            if (domain.endsWith(icu::UnicodeString(ending))) return true;
    return false;
}

bool ValidEmailTag::CompareDomainName(icu::UnicodeString const& domain, icu::UnicodeString const& list) {
    return AnyEntry(list, [&](icu::UnicodeString const& entry) { return domain == entry; });
}

bool ValidEmailTag::CompareDomain(icu::UnicodeString const& domain, icu::UnicodeString const& list) {
    return AnyEntry(list, [&](icu::UnicodeString const& entry) { return domain.endsWith(entry); });
}

char const* ValidUrlTag::GetModuleName() const {
    return kModuleName;
}

void ValidUrlTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (output) output->SetBool(tag && ValidateUrl(tag, session));
}

SubstitutionTag* ValidUrlTag::NewValidUrlTag() {
    return new ValidUrlTag();
}

void ValidUrlTag::Register(TagRegistry* registry) {
    registry->RegTag("valid_url", &NewValidUrlTag, "", 0);
}

bool ValidUrlTag::ValidateUrl(Tag const* tag, SessionInfo*) {
    if (tag->ParamCount() > 2) return false;
    OPExecState* state = StateOf(tag);
    std::deque<var_pair_t_> pairs;
    icu::UnicodeString const* schemes = nullptr;
    icu::UnicodeString const* url = nullptr;
    for (Param const& p : Params(tag, pairs)) {
        if (IsKeyword(p, state, u"-protocol", u"-protocols")) {
            schemes = TextOf(p.value, state);
        } else {
            url = TextOf(p.name, state);
            if (url->isEmpty()) return false;
        }
    }
    if (!url) return false;
    Validation const check(url);
    // Both conditions must hold here: a listed scheme does not excuse a malformed URL. An empty
    // list matches no scheme, so the answer is then false.
    if (schemes) return CompareScheme(check.GetUrlScheme(), *schemes) && check.ValidateUrl();
    return check.ValidateUrl();
}

bool ValidUrlTag::CompareScheme(icu::UnicodeString const& scheme, icu::UnicodeString const& list) {
    return AnyEntry(list, [&](icu::UnicodeString const& entry) { return scheme == entry; });
}

}  // namespace orvik

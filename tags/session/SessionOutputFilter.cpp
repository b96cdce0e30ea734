/*
 * Adds the session's name and id to the links of a finished page body. FilterData makes sure that
 * the request holds this session's id variable and that some link kinds are configured, gathers
 * the prefixes to leave alone, and runs RewriteLinks once for each kind on the result of the run
 * before. RewriteLinks scans for tags without parsing the page and copies what it does not change.
 * FilterData returns 0 when it leaves the body untouched and 1 when it has stored a new one.
 */
#include "tags/session/SessionOutputFilter.h"

#include "runtime/SessionInfo.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagText.h"
#include "tags/session/SessionStore.h"
#include "tags/session/SessionTracker.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace session_links {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Space and the control characters below it count as blank. The cast matters where char is signed:
// bytes of UTF-8 text above 127 would be negative there and pass as blanks.
bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

// Changes ASCII letters only, so UTF-8 bytes and the locale play no part in comparisons.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool StartsNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
    // The position is tested first because the unsigned subtraction would wrap around if it lay
    // past the end. An empty prefix matches at any position within the text.
    if (at > text.size() || text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[at + i]) != Lower(prefix[i])) return false;
    return true;
}

// The first place from `from` where `pattern` lies wholly before `end`, letter case ignored.
std::size_t FindNoCase(std::string_view text, std::string_view pattern, std::size_t from, std::size_t end) {
    if (end > text.size()) end = text.size();
    for (std::size_t at = from; at + pattern.size() <= end; ++at)
        if (StartsNoCase(text, at, pattern)) return at;
    return npos;
}

std::size_t SkipBlanks(std::string_view text, std::size_t at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    return at;
}

// The position is the first character of the link, after an opening quote. An empty prefix in the
// list matches every link and so keeps all of them unchanged.
bool Ignored(std::string_view text, std::size_t at, std::vector<std::string> const& prefixes) {
    for (std::string const& prefix : prefixes)
        if (StartsNoCase(text, at, prefix)) return true;
    return false;
}

}  // namespace

// The name is URL-encoded and the id appended as it is: "cart" and "12ab" give
// "-session=cart:12ab".
std::string LinkParameter(std::string_view name, std::string_view id) {
    CharBuffer encoded(name.data(), static_cast<int>(name.size()));
    encoded.EncodeURL();
    std::string out = "-session=";
    out.append(encoded.Data() ? encoded.Data() : "", static_cast<std::size_t>(encoded.Length()));
    out += ':';
    out.append(id);
    return out;
}

// Adds the parameter to the given attribute's value in matching tags, before any fragment:
// x.html#top becomes x.html?-session=cart:12ab#top. Each round starts at a "<" and sets the place
// from which the next one is sought. Whatever has not been copied when the loop ends follows
// unchanged.
std::string RewriteLinks(std::string_view body, std::string_view parameter, std::string_view tag,
                         std::string_view attribute, std::vector<std::string> const& ignorePrefixes) {
    std::string out;
    std::size_t copied = 0;  // body[0, copied) is in `out`
    std::size_t const n = body.size();
    // A search that once ran to the end finds nothing from a later place either: never run it again.
    bool noTextAreaEnd = false;
    bool noTagEnd = false;
    for (std::size_t pos = body.find('<'); pos != npos;) {
        std::size_t next;
        if (body.compare(pos, 4, "<!--") == 0) {
            std::size_t const end = body.find("-->", pos);
            // A comment that is never closed reaches to the end of the body, so nothing after it
            // is rewritten.
            if (end == npos) break;
            next = end + 3;
        } else {
            std::size_t q = SkipBlanks(body, pos + 1);
            next = q;
            bool skipped = false;
            // The content of a text area is text for the user to edit, not page markup, so the
            // scan jumps past its end tag. Without a proper end tag the scan simply goes on behind
            // the "<".
            if (!noTextAreaEnd && StartsNoCase(body, q, "textarea")) {
                std::size_t const close = FindNoCase(body, "/textarea", q, n);
                if (close == npos) {
                    noTextAreaEnd = true;
                } else {
                    std::size_t const r = SkipBlanks(body, close + 9);
                    if (r < n && body[r] == '>') {
                        next = r + 1;
                        skipped = true;
                    }
                }
            }
            // An empty tag name matches here as well, which is how a kind given as an attribute
            // alone applies to every tag.
            if (!skipped && StartsNoCase(body, q, tag)) {
                q += tag.size();
                next = q;
                // The attribute must lie before this tag's ">", or one belonging to a later tag
                // would be taken for it.
                std::size_t const tagEnd = noTagEnd ? npos : body.find('>', q);
                if (tagEnd == npos) noTagEnd = true;
                std::size_t const at = tagEnd == npos ? npos : FindNoCase(body, attribute, q, tagEnd);
                if (at != npos) {
                    q = SkipBlanks(body, at + attribute.size());
                    if (q < n && body[q] == '=') {
                        q = SkipBlanks(body, q + 1);
                        bool const quoted = q < n && body[q] == '"';
                        if (quoted) ++q;
                        next = q;
                        if (!Ignored(body, q, ignorePrefixes)) {
                            bool query = false;
                            std::size_t stop = q;
                            // Finds the end of the part that takes the parameter: the closing
                            // quote, or a space or ">" when unquoted, and in both cases a "#" or a
                            // zero byte. A "?" on the way shows that the link already has a query.
                            for (; stop < n; ++stop) {
                                char const c = body[stop];
                                if (c == 0 || c == '#' || (quoted ? c == '"' : (c == ' ' || c == '>'))) break;
                                if (c == '?') query = true;
                            }
                            // The value is never ended, so the link is left as it is and the rest
                            // of the body copied.
                            if (stop >= n) break;
                            out.append(body.substr(copied, stop - copied));
                            copied = stop;
                            // A link without a query gets a "?", one with a query an escaped
                            // ampersand, and one that ends in "?" no separator. Reading the
                            // character before the stop is within the value, since a "?" was seen
                            // there.
                            if (!query)
                                out += '?';
                            else if (body[stop - 1] != '?')
                                out += "&amp;";
                            out.append(parameter);
                            // The next search is for a "<", so at most one attribute of a tag is
                            // changed in a run.
                            next = stop;
                        }
                    }
                }
            }
        }
        pos = body.find('<', next);
    }
    // Also reached from both breaks, and so what keeps the end of the page from being lost.
    out.append(body.substr(copied));
    return out;
}

}  // namespace session_links

SessionOutputFilter::SessionOutputFilter(char const* name, char const* id, SessionInfo* session)
    : fName(name ? name : "", -1), fId(id ? id : "", -1), fSession(session) {}

namespace {

// Follows references to the value itself; a null value or one without a text gives an empty
// string.
std::string TextOfValue(Variant const* value) {
    icu::UnicodeString const* text = value ? value->GetReferenceDeep()->GetStringT(nullptr) : nullptr;
    return text ? tag_text::Utf8(*text) : std::string();
}

}  // namespace

int SessionOutputFilter::FilterData(SessionInfo* session, CharBuffer& body) {
    std::string const name(fName.Data() ? fName.Data() : "", static_cast<std::size_t>(fName.Length()));
    icu::UnicodeString const idVariable = icu::UnicodeString::fromUTF8(session_store::kCookiePrefix + name);
    // Without this session's id variable at the request root the links stay as they are.
    if (!request_tags::RootVariable(session, idVariable, false)) return 0;
    Variant const* kinds = SessionTracker::GlobalAttributes();
    kinds = kinds ? kinds->GetReferenceDeep() : nullptr;
    var_list_t_ const* list = kinds && kinds->type == kArrayType ? kinds->GetArray() : nullptr;
    // A setting that is missing, is no array or is empty turns the rewriting off before the body
    // is copied.
    if (!list || list->empty()) return 0;

    std::vector<std::string> prefixes;
    Variant const* ignored = SessionTracker::GlobalIgnorePrefixes();
    ignored = ignored ? ignored->GetReferenceDeep() : nullptr;
    if (var_list_t_ const* ignoredList =
            ignored && ignored->type == kArrayType ? ignored->GetArray() : nullptr)
        for (var_ref_t_ const& prefix : *ignoredList) prefixes.push_back(TextOfValue(prefix.Get()));

    std::string const parameter = session_links::LinkParameter(
        name, std::string_view(fId.Data() ? fId.Data() : "", static_cast<std::size_t>(fId.Length())));
    std::string text(body.Data() ? body.Data() : "", static_cast<std::size_t>(body.Length()));
    for (var_ref_t_ const& element : *list) {
        Variant const* kind = element.Get() ? element.Get()->GetReferenceDeep() : nullptr;
        if (!kind) continue;
        std::string tag, attribute;
        // A pair names a tag and its attribute; any other value is the attribute alone and leaves
        // the tag empty, which matches every tag.
        if (var_pair_t_ const* pair = kind->type == kPairType ? kind->GetPair() : nullptr) {
            tag = TextOfValue(pair->first.Get());
            attribute = TextOfValue(pair->second.Get());
        } else {
            attribute = TextOfValue(kind);
        }
        text = session_links::RewriteLinks(text, parameter, tag, attribute, prefixes);
    }
    // The body is replaced only here, after the last run. The 1 is returned even when no link
    // matched.
    body = CharBuffer(text.data(), static_cast<int>(text.size()));
    return 1;
}

}  // namespace orvik

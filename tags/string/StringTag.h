// The string tags: twenty-six names served by one substitution tag that measures, searches, cuts,
// edits, tests and converts the texts of its parameters. Texts are UTF-16; positions are 1-based and
// count code units; searches for a text in a text ignore case (code points lower-cased one by one,
// as the string members do) unless a tag says otherwise.
//
// Settings are keyword parameters (-delimiter, -find, ...); every other parameter is a text, and
// tags that take several texts join them in parameter order. A keyword whose value renders empty is
// no setting for the tags that say so: its own text ("-delimiter") joins the texts. No string tag
// reports an error: missing settings take their defaults, and the cases with no result leave the
// output untouched.
//
// One object serves every name and keeps nothing per call, so it serves all request threads at once.
#pragma once

#include <unicode/unistr.h>

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class StringTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;

    static SubstitutionTag* NewStringTag();
    // The twenty-six names, in their fixed order.
    static void Register(TagRegistry* registry);

    // The rules for one text. Start and end are 0-based and both included; Insert takes the 1-based
    // position. Each leaves its result in `out`.
    static int NumFields(icu::UnicodeString const& delimiter, icu::UnicodeString const& text);
    static void GetField(int n, icu::UnicodeString const& delimiter, icu::UnicodeString const& text,
                         icu::UnicodeString& out);
    static void Extract(long long start, long long end, icu::UnicodeString const& text,
                        icu::UnicodeString& out);
    static bool Remove(long long start, long long end, icu::UnicodeString const& text,
                       icu::UnicodeString& out);
    static void Insert(icu::UnicodeString const& insertText, long long position,
                       icu::UnicodeString const& text, icu::UnicodeString& out);
    static void RemoveLeading(icu::UnicodeString const& pattern, icu::UnicodeString const& text,
                              icu::UnicodeString& out);
    static void RemoveTrailing(icu::UnicodeString const& pattern, icu::UnicodeString const& text,
                               icu::UnicodeString& out);
    // Appends `text` with at most `count` occurrences of `find` (all of them for a negative count)
    // replaced; inserted text is never searched again.
    static void Replace(icu::UnicodeString const& find, icu::UnicodeString const& replace,
                        icu::UnicodeString const& text, int count, icu::UnicodeString& out);
};

}  // namespace orvik

// The walk that looks for several keywords among a tag's parameters at once finds each as a search for
// that keyword alone would: names compared whole and without case (a fold that changes the length
// included), the dash part of the name, the first of repeated names, a parameter that is its own name.
// A text output with its length given ends as the same text without it does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi/orvik_internal.h"
#include "runtime/OPExecState.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

// A parameter: a pair when `value` is given, else a text by itself.
struct Param {
    std::u16string name;
    char16_t const* value = nullptr;
};

// What a keyword found: "-" nothing, "=" a parameter without value, "=text" a value.
std::string Found(orvik_keyword_t const& keyword) {
    if (!keyword.found) return "-";
    if (!keyword.hasValue) return "=";
    std::string text = "=";
    for (std::uint32_t i = 0; i < keyword.dataSize; ++i)
        text += keyword.data[i] < 0x80 ? static_cast<char>(keyword.data[i]) : '?';
    return text;
}

TEST(OrvikParams, SeveralKeywordsAreFoundAsEachAlone) {
    struct Case {
        std::vector<Param> params;
        std::vector<char const*> keywords;
        std::vector<char const*> expected;
        unsigned first = 0;  // the parameters passed over
    } const cases[] = {
        {{{u"2024-01-02 10:00:00"}, {u"-format", u"%Y"}},
         {"-format", "-dateformat", "-timeoptional"},
         {"=%Y", "-", "-"}},
        {{{u"-FORMAT", u"a"}, {u"-TimeOptional"}}, {"-format", "-timeoptional"}, {"=a", "="}},
        {{{u"format", u"a"}, {u"-formats", u"b"}, {u"-form", u"c"}}, {"-format", "format"}, {"-", "=a"}},
        {{{u"-format", u"a"}, {u"-Format", u"b"}, {u"-format", u""}}, {"-format"}, {"=a"}},
        // Folds that change the length, both ways, and a name beyond ASCII.
        {{{u"-STRASSE", u"v"}, {u"-\u00DF", u"w"}, {u"-FF", u"x"}},
         {"-stra\xC3\x9F"
          "e",
          "-ss", "-\xEF\xAC\x80", "-\xC3\xA9"},
         {"=v", "=w", "=x", "-"}},
        {{{u"-\u00C9t\u00E9", u"y"}, {u"-x"}},
         {"-\xC3\xA9t\xC3\xA9", "-xx", "-X", ""},
         {"=y", "-", "=", "-"}},
        {{{u"", u"e"}, {u"5"}}, {"", "5", "-5"}, {"=e", "=", "-"}},
        // Units beyond ASCII that equal the bytes of a name's UTF-8 are other letters.
        {{{u"-\u00C3\u00A9", u"z"}, {u"-\u00C9", u"q"}}, {"-\xC3\xA9"}, {"=q"}},
        // A text that goes on after the name with a zero unit is another name.
        {{{std::u16string(u"-format\0x", 9)}, {u"-format", u"a"}}, {"-format"}, {"=a"}},
        // The parameters before the first looked at match nothing, even a name that would.
        {{{u"-format"}, {u"-format", u"a"}}, {"-format"}, {"="}},
        {{{u"-format"}, {u"-format", u"a"}}, {"-format"}, {"=a"}, 1},
        {{{u"-format", u"a"}}, {"-format"}, {"-"}, 5},
    };
    for (Case const& c : cases) {
        TExecState state;
        var_ref_t_ params(NewParamArray(&state));
        for (Param const& p : c.params) {
            var_ref_t_ element;
            Variant* name = Variant::_NewUChars(p.name.data(), static_cast<int>(p.name.size()));
            if (p.value) {
                element.Set(NewVariant(&state), &state);
                element->SetType(kPairType, &state);
                element->GetPair()->first.Set(name, &state);
                element->GetPair()->second.Set(Variant::_NewUChars(p.value, -1), &state);
            } else {
                element.Set(name, &state);
            }
            params->GetArray()->push_back(&state, element);
        }
        state.params = params.Get();
        std::vector<orvik_keyword_t> keywords;
        for (char const* name : c.keywords) keywords.push_back({name, true, true, nullptr, 7});
        ASSERT_EQ(orvik_findTagParams(&state, keywords.data(), static_cast<int>(keywords.size()), c.first),
                  0);
        for (std::size_t k = 0; k < keywords.size(); ++k)
            EXPECT_EQ(Found(keywords[k]), c.expected[k]) << "keyword " << k << " \"" << c.keywords[k] << "\"";
        state.params = nullptr;
    }
}

// A keyword's value that is a constant shared between threads is terminated on its first rendering
// and only read after it: the text handed out is whole and ends in a zero unit either way.
TEST(OrvikParams, AFrozenValueIsHandedOutTerminatedBeforeAndAfterItsFirstRendering) {
    struct Case {
        bool frozen;
        bool renderedFirst;
    } const cases[] = {{false, false}, {true, false}, {true, true}};
    for (Case const& c : cases) {
        TExecState state;
        var_ref_t_ params(NewParamArray(&state));
        var_ref_t_ element(NewVariant(&state));
        element->SetType(kPairType, &state);
        element->GetPair()->first.Set(Variant::_NewUChars(u"-format", -1), &state);
        Variant* value = Variant::_NewUChars(u"%m/%d/%YXYZ", -1);
        // The units after the text stay in its buffer: only a terminated buffer ends at its length.
        value->GetStringT(&state)->truncate(8);
        if (c.frozen) value->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
        if (c.renderedFirst) value->GetString(&state);
        element->GetPair()->second.Set(value, &state);
        params->GetArray()->push_back(&state, element);
        state.params = params.Get();
        orvik_keyword_t keyword{"-format", false, false, nullptr, 0};
        ASSERT_EQ(orvik_findTagParams(&state, &keyword, 1), 0);
        ASSERT_TRUE(keyword.hasValue);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t const*>(keyword.data), keyword.dataSize),
                  u"%m/%d/%Y")
            << c.frozen << c.renderedFirst;
        EXPECT_EQ(keyword.data[keyword.dataSize], 0) << c.frozen << c.renderedFirst;
        if (c.frozen) {
            EXPECT_TRUE(value->flags.load() & kVarTextCached) << c.renderedFirst;
        }
        state.params = nullptr;
    }
}

TEST(OrvikParams, TooManyKeywordsOrNoParametersAreRefused) {
    TExecState state;
    orvik_keyword_t keywords[kMaxKeywords + 1] = {};
    EXPECT_EQ(orvik_findTagParams(&state, keywords, 1), -9956);
    var_ref_t_ params(NewParamArray(&state));
    state.params = params.Get();
    EXPECT_EQ(orvik_findTagParams(&state, keywords, kMaxKeywords + 1), -9956);
    EXPECT_EQ(orvik_findTagParams(&state, keywords, kMaxKeywords), 0);
    state.params = nullptr;
}

TEST(OrvikParams, TextOfAGivenLengthIsOutputAsTheTerminatedText) {
    std::string const longAscii(300, 'a');
    std::string const longWide = std::string(200, 'b') + "\xC3\xBC\xE2\x82\xAC" + std::string(100, 'c');
    std::string const cut("12/25 \0 hidden", 15);
    for (std::string const& text :
         {std::string(), std::string("02/02/2024 01:07"), std::string("31 \xC3\xBC Dez \xE2\x82\xAC"), cut,
          longAscii, longWide, std::string("\xFF\xFE")}) {
        // A fresh result, one holding the output of an earlier call, and a frozen one.
        for (int start = 0; start < 3; ++start) {
            std::u16string answers[2];
            for (int given = 0; given < 2; ++given) {
                TExecState state;
                var_ref_t_ result(NewVariant(&state));
                if (start > 0) result->SetString(u"x<", 2);
                if (start == 2) result->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
                state.returnValue = result.Get();
                int const rc = given ? orvik_outputTagText(&state, text.data(), text.size())
                                     : orvik_outputTagData(&state, text.c_str());
                EXPECT_EQ(rc, 0);
                icu::UnicodeString const* out = result->GetStringT(&state);
                answers[given].assign(out->getBuffer(), static_cast<std::size_t>(out->length()));
                state.returnValue = nullptr;
            }
            EXPECT_EQ(answers[1], answers[0]) << text.size() << " bytes, start " << start;
        }
    }
}

}  // namespace
}  // namespace orvik

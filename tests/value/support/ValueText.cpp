/*
 * Turns short texts into values and values back into short texts for table-driven tests. Parsing
 * is recursive descent over one string_view passed by reference: the helpers consume characters
 * from its front, and Parse picks a branch by the first token that matches. Values made by Parse
 * are registered with the maker before their parts are read, and the maker releases them when it
 * goes. Malformed text is reported as a test failure and parsing carries on, so callers get a
 * pointer back in that case too. The fixture ties the maker and a session to the root state and
 * takes them down in a fixed order.
 */
#include "ValueText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvik::test {

namespace {

// The cast to unsigned char is required: isspace has undefined behaviour for a negative char, as
// bytes of UTF-8 text can be.
void SkipSpace(std::string_view& in) {
    while (!in.empty() && std::isspace(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
}

// Consumes word if it comes next. Leading white space is dropped even when the word does not
// match, which is harmless between tokens.
bool Eat(std::string_view& in, std::string_view word) {
    SkipSpace(in);
    if (in.substr(0, word.size()) != word) return false;
    in.remove_prefix(word.size());
    return true;
}

// Takes the text up to the next quote without skipping white space, so blanks inside the quotes
// are kept. If the closing quote is absent, the rest of the input is used up and returned.
std::string Quoted(std::string_view& in) {
    // in starts just after the opening quote
    size_t const end = in.find('\'');
    if (end == std::string_view::npos) {
        ADD_FAILURE() << "unterminated string in value text";
        std::string rest(in);
        in = {};
        return rest;
    }
    std::string s(in.substr(0, end));
    in.remove_prefix(end + 1);
    return s;
}

// Signs and points belong to a word, so "-inf", "1e+20" and "2.5p3" come out whole. The result is
// empty when the next character cannot be part of a word, for example at "]".
std::string Word(std::string_view& in) {
    SkipSpace(in);
    size_t n = 0;
    while (n < in.size() && (std::isalnum(static_cast<unsigned char>(in[n])) || in[n] == '_' ||
                             in[n] == '-' || in[n] == '+' || in[n] == '.'))
        ++n;
    std::string w(in.substr(0, n));
    in.remove_prefix(n);
    return w;
}

icu::UnicodeString U(std::string const& s) {
    return icu::UnicodeString::fromUTF8(s);
}

}  // namespace

// Goes from the oldest value to the newest. Parse registers an outer value before its parts, so a
// reference is released ahead of its target.
ValueMaker::~ValueMaker() {
    for (Variant* v : fValues) v->Release(nullptr);
}

// Adds one count per call and returns the same pointer, so it can be wrapped around the expression
// that makes the value. The destructor gives back one count for each entry.
Variant* ValueMaker::Keep(Variant* v) {
    v->Retain();
    fValues.push_back(v);
    return v;
}

Variant* ValueMaker::Fresh() {
    return Keep(Variant::_New());
}

// The text must hold exactly one value; anything but white space after it fails the test.
Variant* ValueMaker::operator()(std::string_view text) {
    std::string_view in = text;
    Variant* v = Parse(in);
    SkipSpace(in);
    if (!in.empty()) ADD_FAILURE() << "trailing text in value '" << text << "': " << in;
    return v;
}

Variant* ValueMaker::Parse(std::string_view& in) {
    SkipSpace(in);
    Variant* v = Fresh();
    if (in.empty()) {
        ADD_FAILURE() << "empty value text";
        return v;
    }
    // The opening quote is part of the token here and in the kw and custom branches, so Quoted
    // starts right behind it.
    if (Eat(in, "'")) {
        icu::UnicodeString const s = U(Quoted(in));
        v->SetString(s.getBuffer(), s.length());
    } else if (Eat(in, "kw'")) {
        icu::UnicodeString const s = U(Quoted(in));
        v->SetString(s.getBuffer(), s.length());
        v->flags |= kVarKeyword;
    } else if (Eat(in, "custom'")) {
        icu::UnicodeString s = U(Quoted(in));
        v->SetType(kCustomType, nullptr);
        // The name is passed without a length and so must be terminated; s is not const because
        // getTerminatedBuffer may write the terminator into it.
        v->SetTypeName(s.getTerminatedBuffer());
        // A script-defined type carries a member table of its own, here without members.
        Variant* table = Variant::_New();
        // This count belongs to v through tagMembers; the maker does not keep the table.
        table->Retain();
        table->SetType(kMapType, nullptr);
        v->tagMembers = table;
    } else if (Eat(in, "&")) {
        Variant* target = Parse(in);
        v->SetReference(target);
    } else if (Eat(in, "[")) {
        v->SetType(kArrayType, nullptr);
        if (!Eat(in, "]")) {
            do {
                // A comma must be followed by a value: in "[1,]" the "]" reaches Parse, which
                // reports unreadable text.
                v->GetArray()->push_back(nullptr, var_ref_t_(Parse(in)));
            } while (Eat(in, ","));
            if (!Eat(in, "]")) ADD_FAILURE() << "expected ] in value text";
        }
    } else if (Eat(in, "{")) {
        v->SetType(kMapType, nullptr);
        if (!Eat(in, "}")) {
            do {
                SkipSpace(in);
                std::string const key = Eat(in, "'") ? Quoted(in) : Word(in);
                if (!Eat(in, ":")) ADD_FAILURE() << "expected : in map text";
                (*v->GetMap())[U(key)].Set(Parse(in), nullptr);
            } while (Eat(in, ","));
            if (!Eat(in, "}")) ADD_FAILURE() << "expected } in value text";
        }
    } else if (Eat(in, "(")) {
        Variant* first = nullptr;
        Variant* second = nullptr;
        // An "=" straight after the parenthesis means that the first part is missing, and a ")"
        // straight after the "=" that the second is. A missing part is passed to SetPair as a null
        // pointer, so "(=)" passes two.
        if (!Eat(in, "=")) {
            first = Parse(in);
            if (!Eat(in, "=")) ADD_FAILURE() << "expected = in pair text";
        }
        if (!Eat(in, ")")) {
            second = Parse(in);
            if (!Eat(in, ")")) ADD_FAILURE() << "expected ) in pair text";
        }
        v->SetPair(nullptr, first, second);
    } else {
        std::string const w = Word(in);
        // Nothing to do, as a fresh value is null already.
        if (w == "null") {
        } else if (w == "true" || w == "false") {
            v->SetBool(w == "true");
        } else if (w == "max" || w == "min") {
            v->SetInt64(w == "max" ? std::numeric_limits<long long>::max()
                                   : std::numeric_limits<long long>::min());
        } else if (w == "nan" || w == "inf" || w == "-inf") {
            v->SetDouble(w == "nan" ? std::nan("") : (w == "inf" ? HUGE_VAL : -HUGE_VAL), 0);
        } else if (w.find_first_of(".eE") != std::string::npos &&
                   w.find_first_not_of("+-0123456789.eEp") == std::string::npos) {
            // Splits off the precision: "2.5p3" gives 2.5 with precision 3, and "1e20" has no p
            // and gets precision 0. A p needs a point or exponent before it counts, so "42p3" is
            // reported as unreadable.
            size_t const p = w.find('p');
            unsigned int const precision = p == std::string::npos ? 0 : std::atoi(w.c_str() + p + 1);
            v->SetDouble(std::strtod(w.substr(0, p).c_str(), nullptr), precision);
        } else if (!w.empty() && w.find_first_not_of("+-0123456789") == std::string::npos) {
            v->SetInt64(std::strtoll(w.c_str(), nullptr, 10));
        } else {
            ADD_FAILURE() << "unreadable value text at '" << w << in << "'";
        }
    }
    return v;
}

// Reads the code from its highest byte down, with shifts of 24, 16, 8 and 0.
std::string TypeCode(unsigned int code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return s;
}

std::string Utf8(icu::UnicodeString const& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// A null pointer gets a visible marker, so it can be told from an empty string in a comparison.
std::string Utf8(UChar const* s) {
    return s == nullptr ? std::string("<null>") : Utf8(icu::UnicodeString(s));
}

std::string Describe(Variant const& v) {
    std::string d = TypeCode(v.type) + ":" + Utf8(v.GetString(nullptr));
    if (v.flags & kVarKeyword) d += "[kw]";
    return d;
}

// The base goes first because it creates the state that Root() returns and takes the starting
// value count.
void ValueTextTest::SetUp() {
    ValueTest::SetUp();
    fMaker = std::make_unique<ValueMaker>();
    fSession = std::make_unique<SessionInfo>(nullptr);
    fSession->SetToRoot();
    Root()->session = fSession.get();
}

// The values go first, while the state and session still exist. The root's session pointer is
// cleared before the session is destroyed, and the base comes last because it compares the value
// count.
void ValueTextTest::TearDown() {
    fMaker.reset();
    Root()->session = nullptr;
    fSession->RemoveFromRoot();
    fSession.reset();
    ValueTest::TearDown();
}

void ValueTextTest::ClearFailure() {
    // Resets the whole flag word, not just the failure bit that Failed() tests.
    Root()->flags.store(0);
    fSession->SetResultCode(0);
    fSession->SetResultMessage(u"");
}

int ValueTextTest::ResultCode() {
    return fSession->GetResultCode();
}

std::string ValueTextTest::ResultMessage() {
    return Utf8(fSession->GetResultMessage());
}

}  // namespace orvik::test

/*
 * Compile runs page text through OrvikPage::BuildByteStream without a session and turns the output
 * buffers into plain strings and vectors that tests can compare. Describe renders constants as
 * short text and calls itself for code values, whose own constants may hold further code.
 */
#include "compiler/support/Compile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compiler/OrvikPage.h"
#include "runtime/OPPrintBytes.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik::test {

namespace {

std::string Utf8(icu::UnicodeString const& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// A null constant becomes "none" and not an empty string, so it still shows up in comparisons.
std::string Describe(Variant const* v) {
    if (!v) return "none";
    switch (v->type) {
        case kStringType:
            return std::string((v->flags & kVarKeyword) ? "key:" : "str:") + (v->text ? Utf8(*v->text) : "");
        case kIntegerType:
            return "int:" + std::to_string(v->value.integer);
        case kDecimalType:
            return "dec:" + Utf8(icu::UnicodeString(v->GetString(nullptr)));
        case kBoolType:
            return std::string("bool:") + (v->value.boolean ? "true" : "false");
        case kCodeType: {
            var_code_t_ const* code = v->GetCode();
            CharBuffer const* bytes = code ? code->GetByteCode() : nullptr;
            // A code value without byte code has nothing to list, so it is shown by the bare word.
            if (!bytes) return "code";
            CharBuffer listing;
            OPPrintBytes(reinterpret_cast<unsigned char const*>(bytes->Data()), bytes->Length(),
                         code->constants, code->handlers, &listing, nullptr);
            std::string text = "code{";
            for (int i = 0; i < listing.Length(); ++i)
                if (listing.Data()[i] != '\r') text += listing.Data()[i];
            if (code->constants)
                for (unsigned int i = 0; i < code->constants->size(); ++i)
                    text += "[" + Describe((*code->constants)[i].Get()) + "]";
            return text + "}";
        }
        default:
            return "other";
    }
}

}  // namespace

Compiled Compile(std::string const& text, int flags, char const* name) {
    Compiled c;
    OrvikPage page;
    CharBuffer code, debug;
    var_list_t_ constants;
    // The token points into text and its end comes from size(), so the range also spans any
    // embedded NUL.
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    c.result = page.BuildByteStream(&code, &debug, &constants, &c.handlers, name, source, nullptr, flags);
    c.errors = page.GetErrorText();
    // The buffer's data pointer may be null, which std::string::assign must not be given, so an
    // empty literal takes its place.
    c.code.assign(code.Data() ? code.Data() : "", static_cast<std::size_t>(code.Length()));
    CharBuffer listing;
    OPPrintBytes(reinterpret_cast<unsigned char const*>(code.Data()), code.Length(), &constants, &c.handlers,
                 &listing, nullptr);
    for (int i = 0; i < listing.Length(); ++i)
        if (listing.Data()[i] != '\r') c.listing += listing.Data()[i];
    // Each record is 8 bytes, offset then position. memcpy reads them without needing the buffer
    // to be aligned for 32-bit integers.
    for (int i = 0; i + 8 <= debug.Length(); i += 8) {
        std::int32_t off, pos;
        std::memcpy(&off, debug.Data() + i, 4);
        std::memcpy(&pos, debug.Data() + i + 4, 4);
        c.debug.emplace_back(off, pos);
    }
    for (unsigned int i = 0; i < constants.size(); ++i) {
        Variant const* v = constants[i].Get();
        c.constants.push_back(Describe(v));
        // All three bits of 0x403 must be set on every non-null constant. The check sits in this
        // helper, so a violation fails whichever test called Compile, though the call still
        // returns its result.
        EXPECT_TRUE(!v || (v->flags & 0x403) == 0x403);
    }
    return c;
}

// The result code and error text are dropped here, so a test that cares whether the text compiled
// must call Compile.
std::string Listing(std::string const& text) {
    return Compile(text).listing;
}

}  // namespace orvik::test

// Feeds arbitrary bytes to the value readers and checks what they promise: a refused input gives a
// code and no value; a value read is written back as XML that both readers take again, and writing
// what they read gives the same text; no value outlives the input. Any violation aborts. Shared by
// the libFuzzer targets and the corpus replay of the normal test run.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/VariantOldStream.h"
#include "value/VariantXML.h"

namespace orvik::fuzz {

inline void RequireValue(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "value reader invariant violated: %s\n", what);
        std::abort();
    }
}

inline std::string WriteXML(OPExecState* state, Variant const& v) {
    CharBuffer out;
    v.Serialize(state, out, true);
    return out.Data() ? std::string(out.Data(), static_cast<std::size_t>(out.Length())) : std::string();
}

// The value the tree reader makes of the text's root element, counted once, or null when libxml2
// does not parse the text.
inline Variant* ReadTreeXML(OPExecState* state, std::string const& xml) {
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return nullptr;
    Variant* v = nullptr;
    if (xmlNode const* root = xmlDocGetRootElement(doc)) {
        v = NewVariant(state);
        v->Retain();
        v->Deserialize(state, root);
    }
    xmlFreeDoc(doc);
    return v;
}

// Two texts made of the same markup pieces (the text from one "<" to the next): maps keep no order,
// so their entries may be written in another order after a read.
inline bool SamePieces(std::string const& a, std::string const& b) {
    auto pieces = [](std::string const& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t next; (next = text.find('<', start + 1)) != std::string::npos; start = next)
            out.push_back(text.substr(start, next - start));
        out.push_back(text.substr(start));
        std::sort(out.begin(), out.end());
        return out;
    };
    return a.size() == b.size() && pieces(a) == pieces(b);
}

// What a value read from outside must allow: its XML text reads back through both readers, and
// with `sameText` the stream reader's value writes the same text again. (The XML form has no room
// for characters such as U+0000 and the C0 controls, which the writer leaves out: values from the
// binary form may hold them, so two of their map keys can become one.)
inline void CheckWrittenBack(OPExecState* state, Variant const& v, bool sameText) {
    std::string const xml = WriteXML(state, v);
    if (xml.empty()) return;  // a value without an XML form
    Variant* again = nullptr;
    int const code = ReadValueXML(state, xml.data(), static_cast<int>(xml.size()), &again);
    RequireValue(code == 0 && again, "written XML reads back");
    RequireValue(!sameText || SamePieces(WriteXML(state, *again), xml),
                 "what was read back writes the same text");
    again->Release(state);
    Variant* tree = ReadTreeXML(state, xml);
    RequireValue(tree != nullptr, "written XML parses for the tree reader");
    tree->Release(state);
}

// Runs one input in a thread root of its own, so that every value made for it is gone afterwards.
template <typename Body>
void InOwnRoot(Body body) {
    int const before = Variant::sVarCount.load();
    {
        TExecState root(nullptr);
        body(&root);
    }
    RequireValue(Variant::sVarCount.load() == before, "no value outlives its input");
}

inline void CheckValueXML(std::uint8_t const* data, std::size_t size) {
    if (size > (1u << 20)) return;
    std::string const text(reinterpret_cast<char const*>(data), size);
    InOwnRoot([&](OPExecState* state) {
        Variant* v = reinterpret_cast<Variant*>(1);
        int const code = ReadValueXML(state, text.data(), static_cast<int>(text.size()), &v);
        RequireValue((code == 0) == (v != nullptr), "a value exactly when the answer is 0");
        if (v) {
            CheckWrittenBack(state, *v, true);
            v->Release(state);
        }
        if (Variant* tree = ReadTreeXML(state, text)) {
            CheckWrittenBack(state, *tree, true);
            tree->Release(state);
        }
    });
}

inline void CheckOldStream(std::uint8_t const* data, std::size_t size) {
    if (size > (1u << 20)) return;
    InOwnRoot([&](OPExecState* state) {
        Variant* v = reinterpret_cast<Variant*>(1);
        int const code =
            ReadValueOldStream(state, reinterpret_cast<char const*>(data), static_cast<int>(size), &v);
        RequireValue((code == 0) == (v != nullptr), "a value exactly when the answer is 0");
        RequireValue(code == 0 || code == -1 || code == -9999, "refusals are the stream's own codes");
        if (v) {
            CheckWrittenBack(state, *v, false);
            v->Release(state);
        }
    });
}

}  // namespace orvik::fuzz

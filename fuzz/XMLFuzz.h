// Makes xml, html and xmlstream values from arbitrary bytes and walks them with every member through a
// page run by the real compiler and executor: whatever the input, no member crashes, reads outside
// memory (the sanitizers watch) or lets the run end with an exception. Any violation aborts.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "compiler/OrvikPage.h"
#include "data/EmbeddedDatabase.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::fuzz {

// The site: the embedded database in a temporary folder (the tag registry keeps its records there), the
// built-in types and tags registered, as at start-up.
inline SessionInfo* XMLSite() {
    static SessionInfo* const site = [] {
        osInitOSError();
        char folder[] = "/tmp/orvik-xml-fuzz-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        std::string const root(folder);
        std::filesystem::create_directories(root + "/prefs");
        StorageManager::SetPreferenceFolder((root + "/prefs").c_str());
        std::random_device random;
        std::string const password = std::to_string(random()) + std::to_string(random());
        StorageManager::SetAdministratorPasswordSource(password.c_str(), nullptr);
        if (EmbeddedDatabase::Start((root + "/data").c_str()) != 0 ||
            StorageManager::Instance()->SetStorageLogin("localhost", "orvik", "") != 0)
            std::abort();
        OrvikPage::Initialize();
        SessionInfo* made = SessionInfo::GetSiteSession(1);
        // Modules register into the site the thread's root names.
        (*made->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(1);
        made->SetToRoot();
        Variant::InitNativeTypes(made);
        TagRegistry registry(made->GetTagRegistry(), made->GetCommandTagRegistry(), made);
        InitBuiltInNonMembers();
        RegisterOrvikTags(&registry);
        made->RemoveFromRoot();
        return made;
    }();
    return site;
}

// Every member of both types over the input. An input whose first line holds at most 200 bytes is that
// line as an XPath expression and the rest as the document; any other is all document.
// The node walk over a value made by `creator`, once per kind of value; the first 40 nodes are walked (each
// walk queries the whole document again).
#define ORVIK_XML_NODE_WALK(creator)                                                                      \
    "[protect][var: 'x' = " creator                                                                       \
    "]"                                                                                                   \
    "[var: 'all' = $x->extract('//node() | //@* | //namespace::*')]"                                      \
    "[$all->insert($x->document)][$all->insert($x->extractone($xpath))]"                                  \
    "[iterate: $all, var: 'n'][if: loop_count > 40][loop_abort][/if][protect]"                            \
    "[$n->name][$n->nodetype][$n->haschildren][$n->attributes][$n->namespaces][$n->contents][$n->path]"   \
    "[$n->children->size][$n->parent->type][$n->nextsibling->type][$n->previoussibling->type]"            \
    "[$n->document->type][$n->extract($xpath)][$n->extract('count(*)')][$n->extractone('*')][$n]"         \
    "[var: 'copy' = $n][$copy->onassign($in)][$copy->name]"                                               \
    "[/protect][/iterate]"                                                                                \
    "[$x->transform('<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" \
    "<xsl:template match=\"/\"><o><xsl:copy-of select=\"/\"/></o></xsl:template></xsl:stylesheet>')]"     \
    "[$x->transform($in)]"                                                                                \
    "[/protect]"

constexpr char kWalk[] =
    "[define_type: 'html', 'xml'][/define_type]"
    ORVIK_XML_NODE_WALK("xml($in)")
    ORVIK_XML_NODE_WALK("html($in)")
    "[protect][var: 's' = xmlstream($in)][loop: 500][if: !$s->next][loop_abort][/if]"
    "[$s->nodetype][$s->name][$s->localname][$s->prefix][$s->namespaceuri][$s->value][$s->depth]"
    "[$s->isemptyelement][$s->hasvalue][$s->baseuri][$s->xmllang][$s->attributecount][$s->hasattribute]"
    "[$s->getattribute(1)][$s->getattribute('a')][$s->getattributenamespace('a', $xpath)]"
    "[$s->lookupnamespace('p')][$s->movetoattribute(2)][$s->movetofirstattribute]"
    "[$s->movetonextattribute][$s->readattributevalue][$s->movetoattributenamespace('a', $xpath)]"
    "[$s->movetoelement][$s->readstring][if: $s->depth == 3][$s->nextsibling][/if]"
    "[/loop][/protect]"
    "[protect][var: 'v' = null][$v->deserialize(xml($in))][$v->deserialize(xmlstream($in))][/protect]"
    "walked";

// Walks the input in a request below `site` (as the administrator with `administrator`: a site without
// a database has no other user who may call tags); answers the page's output, which ends in "walked"
// when the walk reached its end.
inline std::string WalkXML(SessionInfo* site, std::uint8_t const* data, std::size_t size,
                           bool administrator = false) {
    if (size > (1u << 16)) return {};
    SessionInfo request(site);
    request.SetToRoot();
    if (administrator) OXMakeAdminSession(&request);
    TExecState state(nullptr);
    state.session = &request;
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::size_t const line = input.find('\n');
    bool const split = line != std::string::npos && line <= 200;
    std::string const xpath = split ? input.substr(0, line) : std::string("//node()");
    std::string const doc = split ? input.substr(line + 1) : input;
    auto text = [](std::string const& bytes) { return icu::UnicodeString::fromUTF8(bytes); };
    icu::UnicodeString in = text(doc), path = text(xpath);
    (*request.GetVariables()->GetMap())[u"in"].AssureVar(&state)->SetString(in.getBuffer(), in.length());
    (*request.GetVariables()->GetMap())[u"xpath"].AssureVar(&state)->SetString(path.getBuffer(),
                                                                               path.length());
    var_ref_t_ output;
    output.Set(NewVariant(&state), &state);
    output->SetType(kStringType, &state);
    OrvikPage page;
    try {
        page.Evaluate("walk", kWalk, static_cast<int>(sizeof kWalk - 1), &request, output.Get(), nullptr,
                      &state);
    } catch (...) {
        std::fprintf(stderr, "walking xml values let an exception out\n");
        std::abort();
    }
    std::string shown;
    output->GetStringT(&state)->toUTF8String(shown);
    output.Remove(&state);
    state.session = nullptr;
    request.RemoveFromRoot();
    return shown;
}

}  // namespace orvik::fuzz

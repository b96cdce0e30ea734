// Visitor sessions: session_start starts or resumes a named session whose id travels in a cookie, in
// a link parameter the server adds to the page's links (-session=NAME:ID), or as an explicit -id; the
// variables named in the session's name list are loaded from its row when it starts and written back
// when the request ends. session_id, session_addvar, session_removevar, session_end and
// session_addoutputfilter, and the command tag session (the link parameter coming back).
//
// Per request: a VarSaver private object of the request root per started name, the id variable
// "_SessionTracker_" + NAME and the name list "_SessionTracker_" + NAME + "_Vars" (page variables of
// the root), the link filters on the root's output-filter list. Per process: the global link lists
// (below), counted for the life of the process.
#pragma once

#include <string>
#include <utility>

#include "foundation/CharBuffer.h"
#include "runtime/OrvikModule.h"
#include "runtime/PrivateVar.h"

namespace orvik {

class TagRegistry;
class Variant;

// Marks a session name started in this request; when the request root lets it go (the request ends),
// a session still holding an id writes the variables of its name list back into its row, which
// counts as its last use. It never throws.
class VarSaver : public PrivateVar {
public:
    VarSaver(SessionInfo* root, char const* name) : fRoot(root), fName(name, -1) {}
    ~VarSaver() override;
    // The row read for the key: its number, which the write may find it by, and its stored bytes,
    // which a write of the same bytes leaves alone.
    void KeepRow(std::string key, long long id, std::string data) {
        fRowKey = std::move(key);
        fRowId = id;
        fRowData = std::move(data);
    }

private:
    SessionInfo* fRoot;  // not owned: the request root that owns this object
    CharBuffer fName;
    std::string fRowKey;
    long long fRowId = 0;
    std::string fRowData;
};

// -session=NAME:ID: the id variable of the session NAME (the text before the last ":") becomes ID in
// the context that runs the action's parameters. An id that could split a header or leave a link
// is ignored.
class SessionCommand : public CommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* New();
};

class SessionTracker {
public:
    // Registers the tags and the command tag, and makes the global link lists in the registering
    // thread's root context: "_session_globalattributes" (kinds of links to rewrite: a pair of tag and
    // attribute names, or an attribute name for every tag), "_session_globalignoreprefixes" (link
    // values left alone) and "_session_globalfinishproc". Start-up scripts fill them; after start-up
    // they are frozen, so requests read them from every thread at once.
    static void Register(TagRegistry* registry);

    // The two lists as registered last (null before): read by the link filters.
    static Variant const* GlobalAttributes();
    static Variant const* GlobalIgnorePrefixes();
};

}  // namespace orvik

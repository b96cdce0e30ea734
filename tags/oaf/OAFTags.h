// The packaged-application tags: `orvikapp_create` packs a folder into an application file,
// `orvikapp_link` turns a file name of the running application into the path it is served by,
// `orvikapp_list` and `orvikapp_dump` show and unload the applications the server holds.
//
// They keep no state: they work on the process-wide dispatcher (server/OAFDispatchHandler.h, under its
// lock), on a creator made for the call and on the session's list of running applications.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class OAFTags {
public:
    // orvikapp_dump, orvikapp_link, orvikapp_create, orvikapp_list, in that order.
    static void Register(TagRegistry* registry);
};

// orvikapp_dump: without a parameter unloads every application, with one the application it names.
// The tag's result is left as it is.
class OAFDumper : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewOAFDumper();
};

// orvikapp_link(name): the served path of that file of the innermost running application, or the name
// unchanged outside one; -9956 with a message for a name the application does not hold.
int oafTagFunc(void* token, int action);
// orvikapp_create(-root=folder, -entry=main file, -result=file): outputs "0", or the creator's code,
// "; " and its reason. The request's user needs the rights to inspect and read the folder and to
// create and write the result (administrators have them); a refusal is output the same way, with
// -9961. -9956 when a parameter is missing or a path is too long.
int createOafFunc(void* token, int action);
// orvikapp_list: an array of the names of the loaded applications.
int orvikapp_list(void* token, int action);

}  // namespace orvik

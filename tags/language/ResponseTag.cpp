/*
 * Stores the pages that a request's database action should answer with, one keyword at a time. A
 * single table ties each accepted name to a target: registration walks it to install the names,
 * and the operator looks up the called name in it to choose a setter on the request's input
 * parameters. The given text is URL-decoded, tested for content and made absolute before it is
 * stored. Nothing is reported back: a value that is not taken sets no page, and the call still
 * returns 0.
 */
#include "tags/language/ResponseTag.h"

#include <string>

#include "data/FilePolicy.h"
#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "runtime/SiteSettings.h"
#include "tags/common/TagText.h"

namespace orvik {

namespace {

using tag_text::Is;
using tag_text::Utf8;

// Up to kSecurityError each target is one page with its own setter; the last two stand for groups.
enum Target {
    kResponse,
    kDeleteResponse,
    kNoResultsError,
    kRequiredFieldError,
    kDuplicateResponse,
    kAddResponse,
    kUpdateResponse,
    kSecurityError,
    kAnyResponse,  // all five response pages
    kAnyError,     // all six error pages
};

// One more row is enough to add an alias, but a new target also needs a case in the operator's
// switch.
struct ResponseName {
    char const* name;
    Target target;
};

// Names are tried in this order; it is also the order of registration.
constexpr ResponseName kNames[] = {
    {"response", kResponse},
    {"responsedelete", kDeleteResponse},
    {"deletereply", kDeleteResponse},
    {"deleteresponse", kDeleteResponse},
    {"responsenoresultserror", kNoResultsError},
    {"noresultserror", kNoResultsError},
    {"responsereqfieldmissingerror", kRequiredFieldError},
    {"responsereqcolumnmissingerror", kRequiredFieldError},
    {"responserequiredfieldmissingerror", kRequiredFieldError},
    {"responserequiredcolumnmissingerror", kRequiredFieldError},
    {"requiredfieldmissingerror", kRequiredFieldError},
    {"requiredcolumnmissingerror", kRequiredFieldError},
    {"reqfieldmissingerror", kRequiredFieldError},
    {"responseduplicate", kDuplicateResponse},
    {"duplicateresponse", kDuplicateResponse},
    {"responseadd", kAddResponse},
    {"addresponse", kAddResponse},
    {"responseupdate", kUpdateResponse},
    {"updateresponse", kUpdateResponse},
    {"responsesecurityerror", kSecurityError},
    {"securityerror", kSecurityError},
    {"responseany", kAnyResponse},
    {"anyresponse", kAnyResponse},
    {"adderror", kAnyError},
    {"responseadderror", kAnyError},
    {"updateerror", kAnyError},
    {"responseupdateerror", kAnyError},
    {"anyerror", kAnyError},
    {"responseanyerror", kAnyError},
};

// The first match wins. A name missing from the table falls back to kAnyError, so it would set the
// error pages and not be ignored.
Target TargetOf(icu::UnicodeString const& name) {
    for (ResponseName const& entry : kNames)
        if (Is(name, entry.name)) return entry.target;
    return kAnyError;
}

// True for empty text too, since the loop then has nothing to reject. Only the space character
// counts as blank; a tab makes the text a page name.
bool OnlyBlanks(CharBuffer const& text) {
    for (int i = 0; i < text.Length(); ++i)
        if (text.Data()[i] != ' ') return false;
    return true;
}

}  // namespace

int ResponseTag::operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) {
    WebInputParams* params = InputOf(session);
    if (!params || !name || !value) return 0;
    if (GetSiteSettings(nullptr)->Get(SiteSettings::kClassicMode) == -1) return 0;
    std::string const text = Utf8(*value);
    CharBuffer path(text.data(), static_cast<int>(text.size()));
    // Decoding comes before the blank test so that encoded spaces count as well: %20%20 becomes
    // two spaces and the call sets nothing. The test in turn precedes FullyQualify, which would
    // otherwise be given a name that is not there.
    path.DecodeURL();
    if (OnlyBlanks(path)) return 0;
    FullyQualify(session, &path);
    // Fetched after the last change to path, because decoding and qualifying work on the buffer
    // itself and an earlier pointer might no longer fit.
    char const* page = path.Data();
    switch (TargetOf(*name)) {
        case kResponse:
            params->SetResponseFile(page);
            break;
        case kDeleteResponse:
            params->SetDeleteResponseFile(page);
            break;
        case kNoResultsError:
            params->SetNoResultsErrorFile(page);
            break;
        case kRequiredFieldError:
            params->SetReqFieldMissingErrorFile(page);
            break;
        case kDuplicateResponse:
            params->SetDuplicateResponseFile(page);
            break;
        case kAddResponse:
            params->SetAddResponseFile(page);
            break;
        case kUpdateResponse:
            params->SetUpdateResponseFile(page);
            break;
        case kSecurityError:
            params->SetSecurityErrorFile(page);
            break;
        // The response pages are set one by one and the error pages are left alone; the error
        // group below has a single setter of its own.
        case kAnyResponse:
            params->SetResponseFile(page);
            params->SetDeleteResponseFile(page);
            params->SetDuplicateResponseFile(page);
            params->SetAddResponseFile(page);
            params->SetUpdateResponseFile(page);
            break;
        case kAnyError:
            params->SetAnyErrorFile(page);
            break;
    }
    return 0;
}

CommandTag* ResponseTag::NewResponseTag() {
    return new ResponseTag;
}

void ResponseTag::Register(TagRegistry* registry) {
    for (ResponseName const& entry : kNames) registry->RegTag(entry.name, &NewResponseTag, "");
}

}  // namespace orvik

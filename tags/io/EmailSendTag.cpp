/*
 * Gives pages a thin layer over the site's mail tables: one tag queues a message as a row, two
 * others read a setting as text. The table access itself lies in site_queue; this code supplies
 * the table and column names, the fallbacks and the right to check. Register ties the three tag
 * names to their factory functions.
 */
#include "tags/io/EmailSendTag.h"

#include <deque>

#include "data/OXSecurity.h"
#include "data/TagRegistry.h"
#include "runtime/Tag.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/io/SiteQueue.h"

namespace orvik {

namespace {

constexpr char kModuleName[] = "OrvikTags";

void Append(Variant* output, Tag const* tag, std::string const& text) {
    request_tags::AppendUtf8(output, request_tags::StateOf(tag), text);
}

}  // namespace

char const* EmailSendTag::GetModuleName() const {
    return kModuleName;
}

void EmailSendTag::Format(Tag const* tag, Variant*, SessionInfo* session) {
    if (!tag) return;
    // The right is asked before the parameters are resolved and before anything is inserted. No
    // result is looked at here, so a refusal can stop the tag only by throwing.
    site_queue::CheckRight(session, &OXGroup::fEmailAllowed);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    // The tag writes nothing to its output, which is why that parameter has no name.
    site_queue::Insert(tag, params, request_tags::StateOf(tag), "_OutgoingEmail",
                       {"date_time_sub", "SMTPServer", "fromEmail", "toEmail", "subject", "cc", "bcc",
                        "ExtraMIME", "body", "attachments", "date_time_sent", "retries", "SMTPErr"});
}

SubstitutionTag* EmailSendTag::NewEmailSendTag() {
    return new EmailSendTag;
}

void EmailSendTag::Register(TagRegistry* registry) {
    registry->RegTag("_olemail_send", &NewEmailSendTag, "", 0);
    registry->RegTag("_olgetmaxretries", &GetMaxRetriesTag::NewGetMaxRetriesTag, "", 0);
    registry->RegTag("_olgetdefaulthost", &GetDefaultHostTag::NewGetDefaultHostTag, "", 0);
}

char const* GetMaxRetriesTag::GetModuleName() const {
    return kModuleName;
}

void GetMaxRetriesTag::Format(Tag const* tag, Variant* output, SessionInfo*) {
    if (!tag || !output) return;
    // The fallback is text like the column values, so the page receives characters and not a
    // number.
    Append(output, tag, site_queue::FirstColumn("_OutgoingEmailPrefs", "MaxRetries", "5"));
}

SubstitutionTag* GetMaxRetriesTag::NewGetMaxRetriesTag() {
    return new GetMaxRetriesTag;
}

char const* GetDefaultHostTag::GetModuleName() const {
    return kModuleName;
}

void GetDefaultHostTag::Format(Tag const* tag, Variant* output, SessionInfo*) {
    if (!tag || !output) return;
    Append(output, tag, site_queue::FirstColumn("_OutgoingEmailPrefs", "DefaultHost", ""));
}

SubstitutionTag* GetDefaultHostTag::NewGetDefaultHostTag() {
    return new GetDefaultHostTag;
}

}  // namespace orvik

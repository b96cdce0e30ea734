/*
 * Answers a token from the current action's input set: the default one, a named one or the number
 * of named ones, chosen by the first parameter. Token text is kept as UTF-8 bytes and is converted
 * on the way out.
 */
#include "tags/database/TokenValueTag.h"

#include <string>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"

namespace orvik {

// The call's output encoding applies where the page writes the answer, so the tag answers the
// token's own text.
char const* TokenValueTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void TokenValueTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    WebInputParams const* input = dbtags::InputOf(session);
    if (!input) return;
    dbtags::Resolved params(tag, session);
    if (params.Empty()) {
        CharBuffer const* token = input->fToken;
        // The default token may be absent or empty, and both leave the output as it was.
        if (token && token->Length() > 0)
            dbtags::AppendText(output, dbtags::FromUtf8(token->Data(), token->Length()), params.state);
        return;
    }
    // Tested before the name lookup, so the bare keyword is not taken for a token's name. The
    // default token is held apart and is not counted.
    if (params.IsKeyword(0, u"-count")) {
        output->SetInt64(static_cast<long long>(input->fTokens.size()));
        return;
    }
    std::string const name = dbtags::Utf8(params.FirstText(0));
    // An empty name answers nothing; it does not fall back to the default token.
    if (name.empty()) return;
    CharBuffer const* value = input->GetTokenValue(CharBuffer(name.data(), static_cast<int>(name.size())));
    if (value) dbtags::SetText(output, dbtags::FromUtf8(value->Data(), value->Length()));
}

SubstitutionTag* TokenValueTag::NewTokenValueTag() {
    return new TokenValueTag;
}

void TokenValueTag::Register(TagRegistry* registry) {
    registry->RegTag("token_value", &NewTokenValueTag, "", 0);
}

}  // namespace orvik

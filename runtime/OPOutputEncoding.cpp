#include "runtime/OPOutputEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstring>

#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "value/Variant.h"

namespace orvik {

UChar const kOutputEncoding[] = u"__encoding__";
icu::UnicodeString const gOutputEncoding(kOutputEncoding);
char const kNameEncodingType[] = "ISO-8859-1";

namespace {

char const kDefaultEncoding[] = "UTF-8";
// Looked up twice per request, in the request's variables and its parent's.
var_hash_key_t_ const kOutputEncodingKey(kOutputEncoding, var_hash_key_t_::Lasting{});

// The context's own "__encoding__" entry, counted so that it may be rendered without the lock (a
// rendering can run script code). `found` tells whether the entry exists at all.
var_ref_t_ FindOwn(SessionInfo* context, bool& found) {
    // A map only this thread reads answers through what the thread found in it last.
    var_hash_map_t_* const map = context->IsSiteSession() ? nullptr : MapOf(context->GetVariables());
    if (map && !map->SharedGuard()) {
        var_ref_t_ const* entry = FindStandardEntry(map, StandardEntry::kOutputEncoding, false);
        found = entry != nullptr;
        return var_ref_t_(entry ? entry->Get() : nullptr);
    }
    FoundVar const held = context->FindOwnVar(kOutputEncodingKey, found);
    return var_ref_t_(held.Get());
}

}  // namespace

void GetOutputEncoding(OPExecState* state, SessionInfo* context, char* buffer) {
    buffer[0] = 0;
    var_ref_t_ value;
    bool found = false;
    for (int level = 0; context && level < 2 && !found; ++level, context = context->GetParent())
        value = FindOwn(context, found);
    if (!found) {
        std::strcpy(buffer, kDefaultEncoding);
        return;
    }
    UChar const* text = value.Get() ? value->GetString(state) : nullptr;
    if (!text || !*text) return;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(kNameEncodingType, &status);
    if (U_FAILURE(status)) {
        std::strcpy(buffer, kDefaultEncoding);
        return;
    }
    int32_t const length =
        ucnv_fromUChars(converter, buffer, kOutputEncodingBufferSize, text, u_strlen(text), &status);
    ucnv_close(converter);
    // A name that filled the whole buffer left no room for its NUL: it does not fit.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length >= kOutputEncodingBufferSize)
        std::strcpy(buffer, kDefaultEncoding);
}

Variant* SetOutputEncoding(OPExecState* state, SessionInfo* context, UChar const* name) {
    if (!context) return nullptr;
    Variant* value = nullptr;
    {
        StSessionWriteLock hold(context);
        var_ref_t_* entry = MapFindOrInsert(context->GetVariables(), gOutputEncoding);
        if (!entry) return nullptr;
        value = entry->AssureVar(state);
    }
    value->SetString(name ? name : u"", -1);
    return value;
}

}  // namespace orvik

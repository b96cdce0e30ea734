// Header line ends and Unicode normalisation.
#include <unicode/normalizer2.h>

#include "text/OPEncoding.h"

namespace orvik {

void OPValidateHTTPHeader(icu::UnicodeString& text) {
    icu::UnicodeString const copy(text);
    text.remove();
    UChar const* s = copy.getBuffer();
    int32_t const n = copy.length();
    bool lineStart = true;
    int32_t run = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (s[i] != '\r' && s[i] != '\n') {
            lineStart = false;
            continue;
        }
        text.append(copy, run, i - run);
        if (!lineStart) text.append(u"\r\n", 2);
        lineStart = true;
        run = i + 1;
    }
    text.append(copy, run, n - run);
    if (!lineStart) text.append(u"\r\n", 2);
}

namespace {

// Fetched once behind the language's own guard: ICU's lazy set-up of the instance happens inside the
// library, where thread checkers cannot see that the first caller finished it before others use it.
icu::Normalizer2 const* NfcInstance() {
    static icu::Normalizer2 const* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Normalizer2 const* nfc = icu::Normalizer2::getNFCInstance(status);
        return U_SUCCESS(status) ? nfc : nullptr;
    }();
    return instance;
}

}  // namespace

void OPNormalizeString(icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Normalizer2 const* nfc = NfcInstance();
    if (!nfc) return;
    // Most text arrives in NFC already: only the part after the normalised prefix needs work.
    int32_t const prefix = nfc->spanQuickCheckYes(text, status);
    if (U_FAILURE(status) || prefix == text.length()) return;
    icu::UnicodeString result(text, 0, prefix);
    nfc->normalizeSecondAndAppend(result, text.tempSubString(prefix), status);
    if (U_SUCCESS(status)) text = std::move(result);
}

}  // namespace orvik

// Values from literal text: what kind of value a literal is follows from its characters alone.
#include "value/VariantLiteral.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "value/TextDecoder.h"
#include "value/Variant.h"

namespace orvik {

void Variant::Make(Variant* target, char const* text, int length, char const* charset) {
    if (!target) return;
    if (!text) text = "";
    if (IsHex(text)) {
        // Base 16 like "%lli" reads a "0x" literal; values beyond the 64-bit range saturate.
        target->SetInt64(std::strtoll(text, nullptr, 16));
        return;
    }
    if (IsFloat(text)) {
        char const* point = std::strchr(text, '.');
        unsigned int const precision = static_cast<unsigned int>(std::strlen(point + 1));
        target->SetDouble(std::strtod(text, nullptr), precision);
        return;
    }
    if (IsInteger(text)) {
        char const* digits = text;
        while (*digits == '0') ++digits;
        target->SetInt64(*digits ? std::strtoll(digits, nullptr, 0) : 0);
        return;
    }
    if (strcasecmp(text, "true") == 0) {
        target->SetBool(true);
        return;
    }
    if (strcasecmp(text, "false") == 0) {
        target->SetBool(false);
        return;
    }
    icu::UnicodeString s;
    DecodeText(s, text, length, charset);
    if (s.isBogus()) s.remove();
    target->SetString(s.getBuffer(), s.length());
}

}  // namespace orvik

/*
 * Reports the server's platform and version, reads or sets the strict-literals switch, and makes
 * identifier texts. OrvikVersionTag::Format serves two tags and looks at the called name first;
 * the switch branch returns before the server object is needed. SessionIDTag::Format joins the
 * client address from ConvertIPToHex, the local date and time, and the filled-up tick count from
 * TicksPart. The tags keep no state of their own, but the switch is shared by the whole process.
 */
#include "tags/request/VersionTags.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osTicks.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/RuntimeServices.h"
#include "runtime/Tag.h"
#include "server/Orvik.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagText.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using request_tags::CalledName;
using tag_text::Is;

constexpr char kModuleName[] = "OrvikTags";
constexpr char kStrictLiteralsRefused[] =
    "Changing the strict literals setting requires administrator privileges.";

// A keyword parameter's word without its leading "-".
icu::UnicodeString KeywordWord(Variant const* param) {
    // A parameter that is not a keyword with a text gives an empty word. That matches neither
    // keyword in OrvikVersionTag::Format, so its answer is then empty.
    if (!param || !(param->flags.load() & kVarKeyword) || param->type != kStringType) return {};
    icu::UnicodeString word(param->GetString(nullptr));
    if (word.startsWith(u"-")) word.remove(0, 1);
    return word;
}

// "%010X" of the ticks with each leading zero replaced by a letter g-y or G-Y.
std::string TicksPart() {
    char digits[16];
    // A 32-bit count fills at most eight of the ten places, so at least two zeros lead. Ticks of
    // 0x1A2B print as "0000001A2B", of which the first six characters become letters.
    std::snprintf(digits, sizeof digits, "%010X", static_cast<unsigned>(osGetTicks()));
    std::string out(digits);
    for (char& c : out) {
        // Stops at the first other digit, so zeros inside the number stay.
        if (c != '0') break;
        int const r = std::rand();
        // An even number picks lower case and an odd one upper case, with 19 letters each: 20
        // gives 103 + 1, "h", and 21 gives 71 + 2, "I". None of these letters is a hexadecimal
        // digit, so the filling cannot be taken for part of the number.
        c = static_cast<char>((r % 2 == 0 ? 103 : 71) + r % 19);
    }
    return out;
}

}  // namespace

char const* OrvikVersionTag::GetModuleName() const {
    return kModuleName;
}

void OrvikVersionTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    Variant* first = request_tags::ParamAt(params, 0);

    if (Is(CalledName(tag), "_strict_literals")) {
        // Stands before both branches, so reading the switch needs the same rights as changing it.
        if (!OXIsAdministratorSession(session))
            throw OPWhatShouldReallyBeAnOCAPIReturnCode(kStrictLiteralsRefused, kErrNoPermission);
        // With a parameter the switch is set and nothing is put out; without one its present state
        // is the answer.
        if (first)
            gStrictLiterals.store(first->GetBool());
        else
            output->SetBool(gStrictLiterals.load());
        return;
    }

    Orvik const* orvik = Orvik::Instance();
    std::string const platform = orvik ? orvik->GetPlatformName() : "";
    // The null test is needed because a std::string must not be built from a null pointer.
    std::string const version = orvik && orvik->GetCommonCodeVersion() ? orvik->GetCommonCodeVersion() : "";
    std::string text;
    if (!first) {
        // Without a parameter the answer is both parts with a space between; with one that is
        // neither keyword the text stays empty.
        text = platform + " " + version;
    } else {
        icu::UnicodeString const word = KeywordWord(first);
        if (Is(word, "orvikversion"))
            text = version;
        else if (Is(word, "orvikplatform"))
            text = platform;
    }
    CharBuffer encoded(text.data(), static_cast<int>(text.size()));
    HandleEncoding(static_cast<opEncodingType>(tag->encoding), encoded);
    output->SetType(kStringType, state);
    request_tags::AppendUtf8(output, state,
                             std::string_view(encoded.Data() ? encoded.Data() : "", encoded.Length()));
}

SubstitutionTag* OrvikVersionTag::NewOrvikVersionTag() {
    return new OrvikVersionTag;
}

void OrvikVersionTag::Register(TagRegistry* registry) {
    registry->RegTag("orvik_version", &NewOrvikVersionTag, "", 0);
    registry->RegTag("_strict_literals", &NewOrvikVersionTag, "", 0);
}

void SessionIDTag::ConvertIPToHex(CharBuffer& address) {
    std::string const text(address.Data() ? address.Data() : "", static_cast<std::size_t>(address.Length()));
    std::string out;
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        std::string word;
        if (start <= text.size()) {
            std::size_t const dot = text.find('.', start);
            word = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            start = dot == std::string::npos ? text.size() + 1 : dot + 1;
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(std::atoi(word.c_str())));
        out += hex;
    }
    address = CharBuffer(out.data(), static_cast<int>(out.size()));
}

void SessionIDTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::unique_ptr<CharBuffer> address = request_tags::AskOrThrow(session, kParamClientIP);
    // An empty address becomes the loopback address, so the id then begins with "7F000001".
    if (address->Length() == 0) *address = CharBuffer("127.0.0.1", -1);
    ConvertIPToHex(*address);

    std::time_t const now = std::time(nullptr);
    std::tm local{};
    // Fills a structure of this call's own; localtime would share one between requests running at
    // once.
    localtime_r(&now, &local);
    char date[16], time[16], parts[64];
    std::strftime(date, sizeof date, "%m%d%y", &local);
    std::strftime(time, sizeof time, "%H%M%S", &local);
    // Date and time are read as decimal numbers and printed in hexadecimal. The greatest, 123199
    // and 235959, give "1e13f" and "399B7", so five digits hold either and this part is ten
    // characters long.
    std::snprintf(parts, sizeof parts, "%05x%05X", static_cast<unsigned>(std::atoi(date)),
                  static_cast<unsigned>(std::atoi(time)));
    // With an ordinary IPv4 address the id has 8 + 10 + 10 = 28 characters.
    std::string const id = std::string(address->Data(), address->Length()) + parts + TicksPart();
    output->SetType(kStringType, state);
    request_tags::AppendUtf8(output, state, id);
}

SubstitutionTag* SessionIDTag::NewSessionIDTag() {
    return new SessionIDTag;
}

void SessionIDTag::Register(TagRegistry* registry) {
    registry->RegTag("orvik_sessionid", &NewSessionIDTag, "", 0);
    registry->RegTag("orvik_uniqueid", &NewSessionIDTag, "", 0);
}

}  // namespace orvik

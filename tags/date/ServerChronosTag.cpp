/*
 * Serves four tags from one shared object: three write the current local day, date or time as
 * text, and the fourth pauses the request. Register binds the four names to the same factory, and
 * Format tells them apart by the name of the calling tag. For the text tags it picks a style from
 * the first parameter, takes the current time, has Text render it, and appends the result to the
 * output after any encoding. The pause branch leaves before that and writes nothing.
 */
#include "tags/date/ServerChronosTag.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <deque>

#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osDateTime.h"
#include "runtime/OPExecState.h"
#include "runtime/Tag.h"
#include "tags/common/TagText.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using tag_text::Is;

constexpr char kModuleName[] = "ServerChronos";

// Options in the order they are tested.
struct StyleOption {
    char16_t const* name;
    int style;
};
constexpr StyleOption kStyleOptions[] = {
    {u"long", ServerChronosTag::kStyleLong},         {u"short", ServerChronosTag::kStyleShort},
    {u"abbrev", ServerChronosTag::kStyleAbbrev},     {u"shorty2k", ServerChronosTag::kStyleShortY2K},
    {u"extended", ServerChronosTag::kStyleExtended},
};

// The style of a first parameter that is a keyword naming an option, with or without its "-".
int StyleOf(Variant const* first, OPExecState* state) {
    // A plain string such as "long" does not count as an option; the value must carry the keyword
    // flag, or the default style is used.
    if (!first || !(first->flags.load() & kVarKeyword) || first->type != kStringType)
        return ServerChronosTag::kStyleDefault;
    icu::UnicodeString word(first->GetString(state));
    if (word.startsWith(u"-")) word.remove(0, 1);
    for (StyleOption const& option : kStyleOptions)
        if (Is(word, option.name)) return option.style;
    return ServerChronosTag::kStyleDefault;
}

// Waits up to `millis`, in slices, so that a halted request (the watchdog's abort, a shutdown) stops
// waiting within one slice; the watchdog's wake-up signal ends a slice at once.
void Pause(std::int64_t millis, OPExecState* state) {
    constexpr std::int64_t kSliceNanos = 50'000'000;
    auto nanosNow = [] {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    };
    // Counts beyond a few centuries saturate; the watchdog ends such waits.
    std::int64_t const wait = millis > INT64_MAX / 2'000'000 ? INT64_MAX / 2 : millis * 1'000'000;
    // The deadline is fixed once on the monotonic clock, so changes to the system time do not move
    // it and early wake-ups or late slices do not add up. A wait of 120 ms takes slices of about
    // 50, 50 and 20 ms.
    std::int64_t const end = nanosNow() + wait;
    for (;;) {
        // Tested before each slice, so a request already halted does not sleep at all. Without a
        // state the wait runs its full length.
        if (state && state->WasHalted()) return;
        std::int64_t const left = end - nanosNow();
        if (left <= 0) return;
        std::int64_t const slice = std::min(left, kSliceNanos);
        // The seconds field can stay 0 because a slice is at most 50 million nanoseconds, below
        // the one-second limit nanosleep sets for the other field.
        struct timespec pause = {0, static_cast<long>(slice)};
        nanosleep(&pause, nullptr);  // EINTR: the next round looks at the state again
    }
}

}  // namespace

char const* ServerChronosTag::GetModuleName() const {
    return kModuleName;
}

// Styles a kind does not know fall back to its default: a time heeds only kStyleShort, a day only
// kStyleLong, and a date treats kStyleShort like no option.
std::string ServerChronosTag::Text(Kind kind, int style, osLocalDateTime& now) {
    if (kind == kServerDay) return now.GetDayOfWeekString(style != kStyleLong);
    char const* tmpl = "%X";
    if (kind == kServerDate) {
        switch (style) {
            case kStyleLong:
                tmpl = "%A, %B %-d, %Y";
                break;
            case kStyleAbbrev:
                tmpl = "%a, %b %-d, %Y";
                break;
            case kStyleShortY2K:
                tmpl = "%-m/%-d/%Y";
                break;
            case kStyleExtended:
                tmpl = "%Y-%m-%d";
                break;
            default:
                tmpl = "%-m/%-d/%y";
                break;
        }
    } else if (style == kStyleShort) {
        tmpl = "%t";
    }
    // The template is stored in the caller's object, so it must be set before the text is
    // requested in the object's own format.
    now.SetDateTimeFormatTemplate(tmpl);
    return now.GetDateTime(kDateTimeOwnFormat);
}

void ServerChronosTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = tag->state ? tag->state : GetInnermostExecState();
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    Variant const* first = params.empty() ? nullptr : params.front().first->GetReferenceDeep();
    icu::UnicodeString const name(tag->value->GetReferenceDeep()->GetString(state));

    if (Is(name, u"sleep")) {
        // A missing, zero or negative count returns at once.
        std::int64_t const millis = first ? first->GetInt64() : 0;
        if (millis > 0) Pause(millis, state);
        return;
    }

    int const style = StyleOf(first, state);
    osLocalDateTime now;
    osGetCurrentLocalDateTime(now);
    // Any name other than the two tested counts as the time tag, so a new name added in Register
    // needs its own branch here.
    Kind const kind = Is(name, u"server_day")    ? kServerDay
                      : Is(name, u"server_date") ? kServerDate
                                                 : kServerTime;
    std::string const text = Text(kind, style, now);
    CharBuffer out(text.data(), static_cast<int>(text.size()));
    // Encoding works on the UTF-8 bytes, so it comes before the conversion to UTF-16 below; day
    // names skip it.
    if (kind != kServerDay) HandleEncoding(static_cast<opEncodingType>(tag->encoding), out);
    output->SetType(kStringType, state);
    if (icu::UnicodeString* target = output->GetStringTNC(state))
        target->append(icu::UnicodeString::fromUTF8(icu::StringPiece(out.Data(), out.Length())));
}

// The single instance is created on first use and handed out for all four names, so per-call data
// belongs in Format's locals, not in members.
SubstitutionTag* ServerChronosTag::NewServerChronosTag() {
    static ServerChronosTag tag;
    return &tag;
}

void ServerChronosTag::Register(TagRegistry* registry) {
    for (char const* name : {"server_day", "server_date", "server_time", "sleep"})
        registry->RegTag(name, &NewServerChronosTag, kModuleName, 0);
}

}  // namespace orvik

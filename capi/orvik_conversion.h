// Bytes from a data source to values, with the character set looked up once for many values (the
// fields of rows). Internal to capi/.
#pragma once

#include <unicode/unistr.h>

#include <string>

struct UConverter;

namespace orvik {

class SessionInfo;
class Variant;

// False when the character set, known to the text library, cannot hold a character of the value's
// text (a converter would put its substitute in its place). A bytes value, an empty text and a
// character set served by a site's converter tag or by nobody always fit. On the token's thread.
bool TextFits(void* token, Variant* value, char const* charset);
// The same for UTF-8 bytes.
bool TextFits(char const* utf8, int length, char const* charset);
// Fails the session's action for text its data source cannot be given: result code -3000 and the
// message "<what> cannot be held in <where><charset>.", which the log repeats with the database and
// table (never a value). Answers -3000.
int RefuseMisfit(SessionInfo* session, icu::UnicodeString const& what, char16_t const* where,
                 char const* charset);
// True when the text library's converter of the name is UTF-8 (an empty name means ISO-8859-1).
bool IsUTF8Charset(char const* charset);
// True when the token's action speaks UTF-8 with its data source (the table's character set).
bool ActionSpeaksUTF8(void* token);

// How the bytes of a character set become text: unit by unit (ISO-8859-1; the ASCII of UTF-8), or
// through the text library's converter (kConverter, and UTF-8 beyond ASCII); kNone when the library
// has no converter of the name (a site's converter tag, or nobody, decodes it).
enum class TextDecoding { kNone, kLatin1, kUTF8, kConverter };
TextDecoding DecodingOf(char const* charset);
// Whether a value of the data source's type is bytes kept as they are (a blob, a picture), no text.
bool KeepsBytes(unsigned type);

// handleInternalConversion for many values of one character set, on the token's thread. The
// converter is the thread's cached one: the object lives only while its caller converts.
class InboundConverter {
public:
    InboundConverter(void* token, char const* charset);
    // A new value from the token's pool (not counted), as handleInternalConversion makes it.
    Variant* operator()(char const* data, unsigned int length, unsigned int type);
    // Whether operator() makes a value of the type a string of the text the library's converter
    // decodes (no bytes value, no site converter tag's answer): AppendText gives that text then.
    bool GivesText(unsigned int type) const;
    // Appends the text of the string operator() makes of the bytes, for a type GivesText.
    void AppendText(char const* data, unsigned int length, std::u16string& out);

private:
    void* fToken;
    char const* fName;
    UConverter* fConverter;
};

}  // namespace orvik

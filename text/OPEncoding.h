// Encoders for text that travels inside XML: escaping of UTF-16 text and Base64 of raw bytes.
// Pure functions of their input; any thread.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class CharBuffer;

// Appends `in` to `out`, keeping only the characters XML 1.0 allows; CR and LF become "&#xD;" and
// "&#xA;", and the quotation mark, ampersand, less-than and greater-than signs become entities.
void OPEncodeXML(icu::UnicodeString const& in, icu::UnicodeString& out);

// Replaces `out` by the standard Base64 of the bytes of `in`, one line with "=" padding. Answers the
// number of characters.
int OPEncodeBase64(CharBuffer const& in, CharBuffer& out);

// Replaces `out` by the bytes that the Base64 text of `in` encodes. Leading spaces and tabs are
// skipped; the first character outside the alphabet ends the data. Answers the number of bytes.
int OPDecodeBase64(CharBuffer const& in, CharBuffer& out);

}  // namespace orvik

// Conversions between ISO-8859-1, UTF-8 and UCS-2 over the C library's iconv (UTF-8 input is
// decoded with ICU).
//
// Each call converts its whole input in one go; a UCS-2 conversion that stops early (a character the
// target cannot hold) keeps what was converted up to that point. When the converter cannot be opened
// a call changes nothing and answers false.
#pragma once

#include "foundation/CharBuffer.h"

namespace orvik {

class UTFCoder {
public:
    // Appends the UTF-8 form of the ISO-8859-1 text of in to out.
    static bool EncodeUTF(CharBuffer const& in, CharBuffer& out);
    // Appends the ISO-8859-1 form of the UTF-8 text of in to out, one byte per character: an invalid
    // sequence counts as U+FFFD, and that and any character beyond Latin-1 become '?'.
    static bool DecodeUTF(CharBuffer const& in, CharBuffer& out);
    // Hands the caller (delete[]) a NUL-terminated array of host-order UCS-2 units of the ISO-8859-1
    // text of in; count becomes its length.
    static bool CharBufferToUnicode(CharBuffer const& in, unsigned short** out, unsigned long* count);
    // Appends the ISO-8859-1 form of count host-order UCS-2 units to out.
    static bool UnicodeToCharBuffer(unsigned short* text, long count, CharBuffer& out);
};

}  // namespace orvik

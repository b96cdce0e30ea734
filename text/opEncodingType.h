// The output encodings that bc_encode applies to the value on top of the stack, by code. The compiler
// only chooses and writes the codes; the text encoders give them their effect.
#pragma once

namespace orvik {

enum opEncodingType : int {
    encodeUrl = 0,        // loose URL encoding
    encodeRaw = 1,        // no change
    encodeSmart = 2,      // HTML encoding that keeps quotes, ampersands and angle brackets
    encodeBreak = 3,      // HTML encoding, then line breaks
    encodeHTML = 4,       // full HTML encoding
    encodeStrictUrl = 5,  // strict URL encoding
    encodeXML = 6,
    encodeNone = 7,  // no encoding
};

}  // namespace orvik

// Bytes from a data source to values, with the character set looked up once for many values (the
// fields of rows). Internal to capi/.
#pragma once

struct UConverter;

namespace orvik {

class Variant;

// handleInternalConversion for many values of one character set, on the token's thread. The
// converter is the thread's cached one: the object lives only while its caller converts.
class InboundConverter {
public:
    InboundConverter(void* token, char const* charset);
    // A new value from the token's pool (not counted), as handleInternalConversion makes it.
    Variant* operator()(char const* data, unsigned int length, unsigned int type);

private:
    void* fToken;
    char const* fName;
    UConverter* fConverter;
};

}  // namespace orvik

// A filter applied to the response body just before it is sent. Owned by the session whose list
// holds it.
#pragma once

namespace orvik {

class SessionInfo;
class CharBuffer;

class DataOutputFilter {
public:
    DataOutputFilter() = default;
    DataOutputFilter(DataOutputFilter const&) = delete;
    DataOutputFilter& operator=(DataOutputFilter const&) = delete;
    virtual ~DataOutputFilter() = default;

    // May rewrite the body in place; the result is not examined by the sender.
    virtual int FilterData(SessionInfo* session, CharBuffer& body) = 0;
};

}  // namespace orvik

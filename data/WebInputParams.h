// The parameter set of one database action. A dbinput value owns one and deletes it through the
// virtual destructor; the value model never looks inside.
#pragma once

namespace orvik {

class WebInputParams {
public:
    WebInputParams() = default;
    WebInputParams(WebInputParams const&) = delete;
    WebInputParams& operator=(WebInputParams const&) = delete;
    virtual ~WebInputParams() = default;
};

}  // namespace orvik

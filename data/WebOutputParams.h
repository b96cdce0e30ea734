// The result set of one database action. A dboutput value owns one and deletes it through the
// virtual destructor; the value model never looks inside.
#pragma once

namespace orvik {

class WebOutputParams {
public:
    WebOutputParams() = default;
    WebOutputParams(WebOutputParams const&) = delete;
    WebOutputParams& operator=(WebOutputParams const&) = delete;
    virtual ~WebOutputParams() = default;
};

}  // namespace orvik

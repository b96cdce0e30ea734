// A parameter set for tests that only need one to exist: the request answers nothing.
#pragma once

#include "records/WebInputParams.h"

namespace orvik::test {

class NoRequestParams : public WebInputParams {
public:
    CharBuffer* GetNamedParam(RequestParamKeyword, void*) const override { return nullptr; }
};

}  // namespace orvik::test

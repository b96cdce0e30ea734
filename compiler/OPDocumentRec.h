// A compiled document shared by count: the page cache, running code and the code values defined in
// it each hold a reference (the count starts at 1 for the creator).
#pragma once

#include "foundation/RefCounted.h"

namespace orvik {

class OPDocumentRec : public RefCounted {
public:
    OPDocumentRec() = default;
    ~OPDocumentRec() override = default;
};

}  // namespace orvik

// The security record of one user. The same block heads every request context (SessionInfo),
// whose user it is; copying a user into a session assigns all seven fields deeply.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/CharBuffer.h"

namespace orvik {

struct OXUser {
    std::uint32_t fID = 0;      // 0 in a session: no user of its own; 1 ANONYMOUS, 2 ADMINISTRATOR
    std::uint32_t fSiteID = 0;  // site the user was looked up for
    CharBuffer fName;
    CharBuffer fPassword;  // 32 hexadecimal digits of the MD5 digest, or empty
    bool fEnabled = false;
    std::vector<std::uint32_t> fGroups;  // in membership order
    std::vector<bool> fAdminFlags;       // one per entry of fGroups

    // Back to the empty block: ids 0, texts and lists emptied, not enabled.
    void Clear() {
        fID = 0;
        fSiteID = 0;
        fName.Reset();
        fPassword.Reset();
        fEnabled = false;
        fGroups.clear();
        fAdminFlags.clear();
    }
};

}  // namespace orvik

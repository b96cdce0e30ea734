/*
 * Sends a data-source action to the matching function of the connector and turns the outcome into
 * a return code. Name lists and unserved actions answer 0, while a record action answers the code
 * of its request.
 */
#include "modules/filemaker/FMEntry.h"

#include "foundation/osError.h"

namespace filemaker {

namespace {

bool IsRecordAction(orvik::datasource_action_t action, bool images) {
    switch (action) {
        case orvik::kDSActionSearch:
        case orvik::kDSActionAdd:
        case orvik::kDSActionUpdate:
        case orvik::kDSActionDelete:
        case orvik::kDSActionShow:
        case orvik::kDSActionRandom:
        case orvik::kDSActionDuplicate:
        case orvik::kDSActionScript:
        case orvik::kDSActionFindAll:
            return true;
        // Image actions count as record actions just for a connector that sets its images flag.
        case orvik::kDSActionImage:
            return images;
        default:
            return false;
    }
}

}  // namespace

int ServeAction(Connector const& connector, void* token, orvik::datasource_action_t action,
                orvik::orvik_value_t const* param) {
    try {
        if (action == orvik::kDSActionDatabaseNames || action == orvik::kDSActionTableNames) {
            connector.names(token, action, param);
            return 0;
        }
        if (!IsRecordAction(action, connector.images)) return 0;
        bool httpStatus = false;
        int const rc = connector.request(token, action, &httpStatus);
        // Finding no records is passed on as a code but gets no failure message.
        if (rc != 0 && rc != orvik::kErrNoRecords) connector.failed(token, action, rc, httpStatus);
        return rc;
    } catch (...) {
        // Nothing may leave through the module interface; the answer could not be read.
        return connector.unreadable(token, action);
    }
}

}  // namespace filemaker

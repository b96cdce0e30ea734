// The data-source function both connectors share: the name lists go to the connector's own readers,
// every record action to its request, a failed action gets the connector's message, and nothing thrown
// leaves through the module interface.
#pragma once

#include "capi/orvik.h"

namespace filemaker {

struct Connector {
    // Answers actions 3 and 4 (database and table names).
    void (*names)(void* token, orvik::datasource_action_t action, orvik::orvik_value_t const* param);
    // Runs one record action: 0 or a code; `*httpStatus` is set when the code is an answer's HTTP status.
    int (*request)(void* token, orvik::datasource_action_t action, bool* httpStatus);
    // Sets the result message of a record action that failed with `rc` (not "no records found").
    void (*failed)(void* token, orvik::datasource_action_t action, int rc, bool httpStatus);
    // The answer of an action whose answer could not be read (the reader threw); sets its message.
    int (*unreadable)(void* token, orvik::datasource_action_t action);
    bool images;  // whether image actions are served
};

// The data-source function's body for the connector: the answer of `action`, 0 for actions not served.
int ServeAction(Connector const& connector, void* token, orvik::datasource_action_t action,
                orvik::orvik_value_t const* param);

}  // namespace filemaker

// The input/output module: its registration and the helpers its types share, the result message of
// a failed system call and native pointers kept in members of a type instance.
#pragma once

#include <string>

namespace orvik {

class Variant;

// Registers the types of the module ("bytes" and "file" with the file-system tags) in the site being
// started, under the module name "IO".
void io_registerOrvikModule();

// Sets the request's result message for the system error number and answers the number unchanged
// (no result code is set: a tag returns the positive number as its own result). 0 sets nothing.
int SetResultMessage(void* token, int err);

// The refusal of a connection or send that would reach the server's own connector listener (`where`,
// "127.0.0.1:14550" or a socket's path) from the tag `tag` ("net->connect", "TCP_Open"): sets the
// result message, writes a warning to the log and answers kErrNoPermission.
int RefuseOwnListener(void* token, char const* tag, std::string const& where);

// Keeps a native pointer under the data member `name` of the value, as orvik_setPtrMember does: the
// member holds the id of a native record, never the address. Answers what storing the member did.
int mimicSetCustomPtr(void* token, Variant* value, char const* name, void* ptr);
// The pointer kept there, or null (also for a copied, serialised or forged member); always 0.
int mimicGetCustomPtr(void* token, Variant* value, char const* name, void** out);

}  // namespace orvik

// The tags of the module "TCP": tcp_open opens a client connection under a name, tcp_send sends
// texts over it and collects the answers, tcp_close closes it. A connection lives at most as long as
// the request: a closer in the request's root session closes it when the request ends. The page
// variable "<name>__TCP_ConnHandle" shows the descriptor, but the tags take the descriptor from the
// closer only, so a page that writes that variable reaches no other descriptor.
#pragma once

namespace orvik {

class TagRegistry;

// Registers tcp_send, tcp_open and tcp_close in the site being started.
void TCPTagsCAPI_Register(TagRegistry* registry);

}  // namespace orvik

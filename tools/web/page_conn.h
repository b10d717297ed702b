// A page's WebSocket (/ws): it follows the nodes as a viewer and sends the
// page their details and screens; it takes the page's messages (which node
// it shows, keys).
#pragma once
#include <string>

#include "server.h"
#include "streams.h"

namespace web {

// The page on `stream`, whose HTTP request `req` asked for the WebSocket,
// in session `session`. Made for beast::tcp_stream, TlsStream and
// UnixStream.
template <class Stream>
void openPage(Server& server, Stream stream, std::string session, Request req);

}  // namespace web

// yarvex-web's HTTP connections: the login, the session cookie, the page's
// files, /api/nodes and /metrics, and the upgrade to a page's WebSocket.
#pragma once
#include <string>

#include "server.h"
#include "streams.h"

namespace web {

// Each serves one accepted connection.
void startTcp(Server& server, tcp::socket socket, std::string peer);
void startTls(Server& server, tcp::socket socket, std::string peer);
void startUnix(Server& server, net::local::stream_protocol::socket socket);

}  // namespace web

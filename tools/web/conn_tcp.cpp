// The HTTP side on plain TCP (conn.h).
#include "conn.h"

namespace web {

void startTcp(Server& server, tcp::socket socket, std::string peer) {
  std::make_shared<HttpConn<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)), std::move(peer))->start();
}

}  // namespace web

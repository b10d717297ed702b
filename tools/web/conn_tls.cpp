// The HTTP side on TLS over TCP (conn.h).
#include "conn.h"

namespace web {

void startTls(Server& server, tcp::socket socket, std::string peer) {
  std::make_shared<HttpConn<TlsStream>>(server, TlsStream(beast::tcp_stream(std::move(socket)), *server.tls),
                                        std::move(peer))
      ->start();
}

}  // namespace web

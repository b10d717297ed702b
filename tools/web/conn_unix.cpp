// The HTTP side on a Unix socket (conn.h).
#include "conn.h"

namespace web {

void startUnix(Server& server, net::local::stream_protocol::socket socket) {
  std::make_shared<HttpConn<UnixStream>>(server, UnixStream(std::move(socket)), "unix")->start();
}

}  // namespace web

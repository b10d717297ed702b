// yarvex-web's HTTP, WebSocket and TLS side (Boost.Beast on one Asio
// thread): the login, the session cookie, the page's files, /api/nodes,
// /metrics and the page's WebSocket.
#pragma once
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "nodes.h"

namespace web {

struct Settings {
  std::vector<std::string> nodeDirs;
  std::string listen = "127.0.0.1:8023";
  std::string tlsCert, tlsKey;
  std::string tokenFile;
  std::vector<std::string> hosts;  // --host: names besides addresses in numbers and localhost
};

// Where to listen, as --listen gives it.
struct ListenAddress {
  bool unix = false;
  std::string path;     // unix: the socket's path
  std::string address;  // TCP: a numeric address
  unsigned port = 0;
  bool loopback = false;
};
bool parseListen(const std::string& text, ListenAddress* out, std::string* why);

class Server;

// The program: 0 when told to stop, 2 when it cannot start (the reason on
// standard error).
int serve(const Settings& settings);

// Limits, for the documentation and the tests.
constexpr size_t kMaxConnections = 256;         // HTTP connections at once; past it one is shed (conn.h)
constexpr size_t kMaxPerAddress = 32;           // of them from one address (TCP)
constexpr size_t kMaxWaitingPerAddress = 4;     // delayed answers to wrong guesses from one sender at once
constexpr size_t kMaxPages = 32;                // pages (WebSockets) at once
constexpr size_t kHeaderLimit = 8192;           // a request's header, bytes
constexpr size_t kBodyLimit = 4096;             // a request's body
constexpr size_t kMaxQueued = size_t(1) << 20;  // bytes waiting for a page; past it the page is dropped
constexpr int kFlushMs = 100;                   // a page's screens go at most this often
constexpr size_t kPieceBytes = 64 * 1024;       // a batch of tiles past this goes on in the next message
constexpr int kCloseMs = 5000;                  // a page's WebSocket handshakes (opening, closing) take at most this
constexpr int kStallMs = 20000;                 // a write to a page taking longer drops it

}  // namespace web

// yarvex-web's HTTP, WebSocket and TLS side (Boost.Beast on one Asio
// thread): the login, the session cookie, the page's files, /api/nodes,
// /metrics and the page's WebSocket.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth.h"
#include "nodes.h"

namespace boost::asio::ssl {
class context;
}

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

// --- the server's shared state ---------------------------------------------------------

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closed at once, its socket and its timers, so that every handler it has
  // queued runs out soon: to make room, or because the program ends.
  virtual void shed() = 0;
  // A page's session, and its end (logged out, expired, let go).
  virtual const std::string* session() const { return nullptr; }
  virtual void sessionEnded() {}
  // What an HTTP connection is doing, for the choice of which to shed: the
  // first request coming in, kept alive between requests, being answered,
  // or holding the delayed answer to a wrong guess.
  enum class State { First, Idle, Busy, Waiting };
  State state = State::First;
  std::string address;     // the peer's, for the limits per address; empty on the Unix socket
  std::string waitingFor;  // the sender whose count of waiting answers this one is in
  std::optional<std::list<ConnBase*>::iterator> listedAt;  // in the server's list while it counts
};

// What every connection shares: the nodes, the sessions, the token, the
// counts the limits are kept by. One, on the one thread.
class Server {
 public:
  Server(net::io_context& context, const Settings& s, std::string token);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  net::io_context& io;
  Nodes nodes;
  Sessions sessions;
  Backoff backoff;
  Settings settings;
  std::unique_ptr<net::ssl::context> tls;
  unsigned port = 0;                        // the TCP port it listens on; 0 on the Unix socket
  std::string scheme;                       // what an Origin must say: "http", "https", or either behind a proxy
  std::list<ConnBase*> conns;               // HTTP connections that count
  std::list<ConnBase*> pageConns;           // pages' WebSockets
  std::map<std::string, size_t> waitingBy;  // per sender, the delayed answers to wrong guesses
  std::vector<std::function<void()>> closeListeners;
  size_t pages = 0;
  bool ending = false;

  void enlist(std::list<ConnBase*>& list, ConnBase* c);
  void unlist(std::list<ConnBase*>& list, ConnBase* c);
  // Everything closed, so that the handlers still queued run out: the
  // listeners, every connection, every node.
  void shutdown();
  bool idle() const { return conns.empty() && pageConns.empty(); }
  bool tokenRight(std::string_view t) const;
  // The token file, looked at again before each request and every minute:
  // when it has changed (rewritten, replaced, deleted), its token is the
  // one from then on and every session ends (their pages too); while it is
  // gone or not right (its mode, say) no token is taken. Said once on
  // standard error.
  void followTokenFile(const std::string& file);
  void refreshToken();
  const std::string& tokenForAddress() const { return token_; }
  // Room for one more connection from `address`: past kMaxPerAddress of
  // that address, or kMaxConnections in all, one is shed to make it: a kept
  // connection between requests first (the oldest), then one whose first
  // request is not in yet, then one holding the delayed answer to a wrong
  // guess. False when every one is being answered this moment.
  bool makeRoom(const std::string& address);
  // A session ended (logged out, expired, let go): its pages end with it.
  void sessionEnded(const std::string& id);
  std::string openSession(int64_t now);
  void closeSession(const std::string& id);
  // Sessions unused for a day end, their pages too; an open page is use.
  void sweepSessions();
  // /api/nodes and /metrics.
  std::string apiNodes() const;
  std::string metrics() const;

 private:
  bool shedOne(const std::string* address);
  net::steady_timer sweep_;
  std::string token_, tokenFile_, tokenStamp_;
};

// The program: 0 when told to stop, 2 when it cannot start (the reason on
// standard error).
int serve(const Settings& settings);

// Limits, for the documentation and the tests.
constexpr size_t kMaxConnections = 256;         // HTTP connections at once; past it one is shed (makeRoom)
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

// The connections of yarvex-web's HTTP side, as templates over the stream
// they run on (plain TCP, TLS over TCP, a Unix socket): each kind is
// instantiated in a file of its own (conn_tcp.cpp, conn_tls.cpp,
// conn_unix.cpp), which keeps the build's longest file short.
#pragma once
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <list>
#include <optional>
#include <set>

#include "auth.h"
#include "message.h"
#include "page.h"
#include "pc/ascii.h"
#include "pc/cp437.h"
#include "pc/machine.h"
#include "server.h"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using boost::system::error_code;
using tcp = net::ip::tcp;
using UnixStream = beast::basic_stream<net::local::stream_protocol>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Decides at compile time whether HttpConn runs a handshake before its first read and whether the
// login cookie is marked Secure.
template <class S>
constexpr bool kTls = std::is_same_v<S, TlsStream>;

inline constexpr const char* kCookie = "yarvex_web";
inline constexpr int kFirstRequestMs = 10000;  // a new connection's request must be in by then
inline constexpr int kKeepAliveMs = 30000;     // and the next one on a kept connection
inline constexpr int kHandshakeMs = 10000;

// The glyphs of CP437 as the page draws them (the sysop's terminal's).
inline std::string glyphTable() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += pc::cp437ToUtf8(std::string(1, char(i)));
  return jsonString(s);
}

// A node as the page's message gives it: this server's id, the socket's
// path, and the members /api/nodes gives too.
inline std::string nodeJson(const NodeState& n) {
  return "{\"t\":\"node\",\"id\":" + std::to_string(n.id) + ",\"path\":" + jsonString(n.path) + "," +
         infoMembers(n.info) + "}";
}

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

class Server {
 public:
  Server(net::io_context& context, const Settings& s, std::string token)
      : io(context), nodes(context), settings(s), sweep_(context), token_(std::move(token)) {}
  ~Server() {
    // A connection still held by a queued handler (only when the ending
    // was cut short) must not reach back into a server that is gone.
    for (ConnBase* c : conns) c->listedAt.reset();
    for (ConnBase* c : pageConns) c->listedAt.reset();
  }
  net::io_context& io;
  Nodes nodes;
  Sessions sessions;
  Backoff backoff;
  Settings settings;
  std::unique_ptr<ssl::context> tls;
  unsigned port = 0;                        // the TCP port it listens on; 0 on the Unix socket
  std::string scheme;                       // what an Origin must say: "http", "https", or either behind a proxy
  std::list<ConnBase*> conns;               // HTTP connections that count
  std::list<ConnBase*> pageConns;           // pages' WebSockets
  std::map<std::string, size_t> waitingBy;  // per sender, the delayed answers to wrong guesses
  std::vector<std::function<void()>> closeListeners;
  size_t pages = 0;
  bool ending = false;

  void enlist(std::list<ConnBase*>& list, ConnBase* c) { c->listedAt = list.insert(list.end(), c); }
  void unlist(std::list<ConnBase*>& list, ConnBase* c) {
    if (c->listedAt) list.erase(*c->listedAt);
    c->listedAt.reset();
  }
  // Everything closed, so that the handlers still queued run out: the
  // listeners, every connection, every node.
  void shutdown() {
    ending = true;
    sweep_.cancel();
    for (auto& c : closeListeners) c();
    closeListeners.clear();
    for (ConnBase* c : std::list<ConnBase*>(conns)) c->shed();
    for (ConnBase* c : std::list<ConnBase*>(pageConns)) c->shed();
    nodes.closeAll();
  }
  bool idle() const { return conns.empty() && pageConns.empty(); }
  bool tokenRight(std::string_view t) const { return !token_.empty() && sameSecret(t, token_); }
  // The token file, looked at again before each request and every minute:
  // when it has changed (rewritten, replaced, deleted), its token is the
  // one from then on and every session ends (their pages too); while it is
  // gone or not right (its mode, say) no token is taken. Said once on
  // standard error.
  void followTokenFile(const std::string& file) {
    tokenFile_ = file;
    tokenStamp_ = stampOf(file);
  }
  void refreshToken() {
    if (tokenFile_.empty()) return;
    std::string stamp = stampOf(tokenFile_);
    if (stamp == tokenStamp_) return;
    tokenStamp_ = stamp;
    std::string fresh, why;
    bool made = false;
    if (stamp.empty()) why = "it is gone; no token is taken until it is back";
    else if (!loadToken(tokenFile_, &fresh, &made, &why)) why += "; no token is taken until it is right";
    if (fresh == token_) return;
    token_ = fresh;
    for (const std::string& id : sessions.clear()) sessionEnded(id);
    if (token_.empty())
      std::cerr << "yarvex-web: --token-file " << pc::visibleText(tokenFile_) << ": " << pc::visibleText(why)
                << std::endl;
    else
      std::cerr << "yarvex-web: a new token in " << pc::visibleText(tokenFile_) << ": every session ended" << std::endl;
  }
  const std::string& tokenForAddress() const { return token_; }
  const std::string& glyphs() {
    if (glyphs_.empty()) glyphs_ = glyphTable();
    return glyphs_;
  }
  // Room for one more connection from `address`: past kMaxPerAddress of
  // that address, or kMaxConnections in all, one is shed to make it: a kept
  // connection between requests first (the oldest), then one whose first
  // request is not in yet, then one holding the delayed answer to a wrong
  // guess. False when every one is being answered this moment.
  bool makeRoom(const std::string& address) {
    if (!address.empty()) {
      size_t mine = 0;
      for (ConnBase* c : conns) mine += c->address == address;
      if (mine >= kMaxPerAddress && !shedOne(&address)) return false;
    }
    return conns.size() < kMaxConnections || shedOne(nullptr);
  }
  // A session ended (logged out, expired, let go): its pages end with it.
  void sessionEnded(const std::string& id) {
    if (id.empty()) return;
    for (ConnBase* c : std::list<ConnBase*>(pageConns))
      if (const std::string* s = c->session(); s && sameSecret(*s, id)) c->sessionEnded();
  }
  std::string openSession(int64_t now) {
    std::string evicted;
    std::string id = sessions.open(now, &evicted);
    sessionEnded(evicted);
    return id;
  }
  void closeSession(const std::string& id) {
    sessions.close(id);
    sessionEnded(id);
  }
  // Sessions unused for a day end, their pages too; an open page is use.
  void sweepSessions() {
    sweep_.expires_after(std::chrono::seconds(60));
    sweep_.async_wait([this](error_code ec) {
      if (ec || ending) return;
      refreshToken();
      int64_t now = pc::monotonicMs();
      for (ConnBase* c : pageConns)
        if (const std::string* s = c->session()) sessions.valid(*s, now);
      for (const std::string& id : sessions.expire(now)) sessionEnded(id);
      sweepSessions();
    });
  }
  std::string apiNodes() const;
  std::string metrics() const;

 private:
  bool shedOne(const std::string* address) {
    for (ConnBase::State s : {ConnBase::State::Idle, ConnBase::State::First, ConnBase::State::Waiting}) {
      for (ConnBase* c : conns) {
        if (c->state == s && (!address || c->address == *address)) {
          c->shed();
          return true;
        }
      }
    }
    return false;
  }
  static std::string stampOf(const std::string& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + ":" +
           std::to_string(st.st_mode);
  }
  net::steady_timer sweep_;
  std::string token_, glyphs_, tokenFile_, tokenStamp_;
};

// --- responses ---------------------------------------------------------------------------

inline void secure(Response& res) {
  res.set(http::field::server, "yarvex-web");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "same-origin");  // no-referrer would make a form's Origin "null"
  // Scripts, styles, images and connections may come from this server alone, and inline script is
  // refused, so the pages must keep their code in files of their own.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
          "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
}

inline Response reply(unsigned version, bool keepAlive, http::status status, std::string_view type, std::string body) {
  Response res{status, version};
  secure(res);
  res.set(http::field::content_type, type);
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  // Must follow the body, since it sets Content-Length from the body's size.
  res.prepare_payload();
  return res;
}

inline Response text(const Request& req, http::status status, std::string body) {
  return reply(req.version(), req.keep_alive(), status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

inline Response loginPage(const Request& req, http::status status, std::string_view message) {
  const PageFile* f = pageFile("/login.html");
  std::string body(f->body);
  size_t at = body.find("<!--message-->");
  // 14 is the length of the marker, which the message replaces whole; a page without the marker
  // goes out as it is.
  if (at != std::string::npos) body.replace(at, 14, std::string(message));  // fixed words, never the request's
  return reply(req.version(), req.keep_alive(), status, f->type, std::move(body));
}

inline Response redirect(const Request& req, const std::string& cookie, bool tls) {
  // 303 makes the browser fetch "/" with GET even after a POST. It also takes a token given as
  // "/?token=..." out of the address shown.
  Response res = reply(req.version(), req.keep_alive(), http::status::see_other, "text/plain; charset=utf-8", "");
  res.set(http::field::location, "/");
  // No Max-Age or Expires is given, so the browser keeps the cookie for its own session only.
  // HttpOnly hides it from scripts, and SameSite=Strict keeps it off requests that other sites
  // start.
  if (!cookie.empty())
    res.set(http::field::set_cookie,
            std::string(kCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : ""));
  return res;
}

// A request's own words on who sends it, for the slowing of bad logins:
// the peer's address; behind a reverse proxy on a Unix socket (only the
// proxy can reach it), the address the proxy names last.
inline std::string sender(const Request& req, const std::string& peer) {
  // Only a Unix socket's peer may be named by the header; a direct client could write anything
  // there.
  if (peer != "unix") return peer;
  auto f = req.find("X-Forwarded-For");
  if (f == req.end()) return peer;
  std::string_view v = f->value();
  size_t comma = v.rfind(',');
  std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  // With the header "a, b" the result is "unix b". The prefix keeps such names apart from the
  // addresses of direct peers, and the cut at 64 characters bounds the key that Backoff stores.
  return "unix " + std::string(last.substr(0, 64));
}

// --- a page: the WebSocket ------------------------------------------------------------------

template <class Stream>
class PageConn : public Viewer, public ConnBase, public std::enable_shared_from_this<PageConn<Stream>> {
 public:
  PageConn(Server& server, Stream&& stream, std::string session)
      : server_(server),
        ws_(std::move(stream)),
        session_(std::move(session)),
        flushTimer_(server.io),
        stallTimer_(server.io) {
    ++server_.pages;
    server_.enlist(server_.pageConns, this);
  }
  ~PageConn() override {
    if (!listedAt) return;  // the server is gone (an ending cut short)
    finish();
    server_.unlist(server_.pageConns, this);
  }
  void shed() override {
    finish();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  const std::string* session() const override { return &session_; }
  void sessionEnded() override { refuse(websocket::close_code::policy_error); }

  void start(Request req) {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // The opening and the closing handshake: a page that never answers a
    // close lets go of its connection after this.
    timeouts.handshake_timeout = std::chrono::milliseconds(kCloseMs);
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "yarvex-web"); }));
    ws_.read_message_max(kMaxPageMessage);
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec || self->closed_) return self->finish();
      self->joined_ = true;
      self->send("{\"t\":\"hello\",\"cp437\":" + self->server_.glyphs() + ",\"flushMs\":" + std::to_string(kFlushMs) +
                 ",\"named\":" + namedKeysJson() + "}");
      self->server_.nodes.addViewer(self.get());
      self->read();
    });
  }

  // Viewer: what changes is marked on the tile and goes with its next
  // batch, the node's details as its screen (coalesced per node, at most
  // every kFlushMs); a node's end goes at once.
  void nodeShown(const NodeState& node) override {
    tiles_[node.id].info = true;
    due(node.id);
  }
  void nodeGone(uint32_t id, const std::string& how) override {
    auto t = tiles_.find(id);
    bool told = t != tiles_.end() && t->second.told;
    if (t != tiles_.end()) tiles_.erase(t);
    if (told) send("{\"t\":\"gone\",\"id\":" + std::to_string(id) + ",\"how\":" + jsonString(pc::cp437ToUtf8(how)) + "}");
  }
  void screenChanged(uint32_t id) override {
    tiles_[id].screen = true;
    due(id);
  }
  void keysState(uint32_t id, bool keys, const std::string& why) override {
    send("{\"t\":\"keys\",\"id\":" + std::to_string(id) + ",\"keys\":" + (keys ? "true" : "false") +
         ",\"why\":" + jsonString(why) + "}");
  }
  void notice(uint32_t id, const std::string& text) override {
    send("{\"t\":\"notice\",\"id\":" + std::to_string(id) + ",\"text\":" + jsonString(pc::cp437ToUtf8(text)) + "}");
  }

 private:
  struct Frame {
    std::string bytes;
    bool binary;
  };
  // A node as this page has it.
  struct Tile {
    std::array<uint32_t, pc::kRows> rows{};  // the node's rowVersion as last sent
    int8_t row = 0, col = 0;                 // the cursor as last sent
    bool shown = true;
    int64_t sentAt = -kFlushMs;         // when its last batch went
    bool info = false, screen = false;  // what waits to go
    bool told = false;                  // the page knows the node
  };

  // No longer a page: its slot and its place among the viewers are free at
  // once, whatever its connection still does.
  void finish() {
    if (joined_) server_.nodes.removeViewer(this);
    joined_ = false;
    if (!closed_) --server_.pages;
    closed_ = true;
    flushTimer_.cancel();
    stallTimer_.cancel();
    tiles_.clear();
    queue_.clear();
    queued_ = 0;
  }
  void drop() {
    if (closed_) return;
    shed();
  }

  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->finish();
      std::string msg = beast::buffers_to_string(self->in_.data());
      // Emptied before the next read, which would otherwise append to this message.
      self->in_.consume(self->in_.size());
      if (!self->ws_.got_text()) return self->refuse(websocket::close_code::unknown_data);
      if (!self->handle(msg)) return self->refuse(websocket::close_code::policy_error);
      self->read();
    });
  }

  void refuse(websocket::close_code code) {
    if (closed_) return;
    bool writing = writing_, open = joined_;
    finish();
    if (writing || !open) {  // a close cannot go while a message is written, nor before the opening handshake
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    ws_.async_close(code, [self = this->shared_from_this()](error_code) {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  // False when the message is not one of the page's, or the session has ended.
  bool handle(const std::string& text) {
    PageMessage m;
    if (!parsePageMessage(text, &m)) return false;
    // Asked for every message, not just at the upgrade: a logout or an expired session ends the
    // page at its next message, and each message also renews the session's idle time.
    if (!server_.sessions.valid(session_, pc::monotonicMs())) return false;
    std::string t = m.text("t");
    if (t == "view") {
      auto id = m.number("id");
      // 0 is kept out because viewing_ uses it for no screen, and larger numbers because the cast
      // below would cut them.
      if (!id || *id <= 0 || *id > 0xFFFFFFFF) return false;
      viewing_ = uint32_t(*id);
      server_.nodes.view(this, viewing_);
    } else if (t == "leave") {
      viewing_ = 0;
      server_.nodes.unview(this);
    } else if (t == "key") {
      uint16_t word = keyWord(m.text("key"), m.flag("ctrl"));
      // A word of 0 stands for a key with no meaning here. It is dropped without ending the
      // connection, as is a key sent while no screen is viewed.
      if (word != 0 && viewing_ != 0) server_.nodes.key(this, word);
    }
    return true;  // kinds for newer pages are let be
  }

  void send(std::string bytes, bool binary = false) {
    if (closed_) return;
    // Counts the message being written as well, since its bytes are taken off only when the write
    // completes.
    queued_ += bytes.size();
    if (queued_ > kMaxQueued) return drop();  // it stopped reading
    queue_.push_back(Frame{std::move(bytes), binary});
    write();
  }

  // Starts the next write if none is under way. Beast allows one outstanding write per stream, so
  // send() may call this freely and the completion handler calls it again until the queue is
  // empty.
  void write() {
    if (writing_ || queue_.empty() || closed_ || !joined_) return;
    writing_ = true;
    ws_.binary(queue_.front().binary);
    stallTimer_.expires_after(std::chrono::milliseconds(kStallMs));
    stallTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->drop();  // a page that takes nothing for so long is gone
    });
    // The front message stays queued until the handler runs, because the write refers to its
    // bytes. Adding to the back of a deque does not move it.
    ws_.async_write(net::buffer(queue_.front().bytes), [self = this->shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->stallTimer_.cancel();
      if (self->closed_) return;
      if (ec) return self->drop();
      self->queued_ -= self->queue_.front().bytes.size();
      self->queue_.pop_front();
      // A flush put off by flush() is taken up once the queue has drained, so it encodes the
      // screens as they are now.
      if (self->flushWanted_ && self->queue_.empty()) {
        self->flushWanted_ = false;
        self->armFlush();
      }
      self->write();
    });
  }

  // A tile has something to send: the flush is armed for when it is due,
  // unless it is already armed as soon.
  void due(uint32_t id) {
    if (closed_) return;
    int64_t at = tiles_[id].sentAt + kFlushMs;
    if (flushArmed_ && armedFor_ <= at) return;
    arm(at);
  }
  // Armed for the soonest tile due.
  void armFlush() {
    if (closed_) return;
    int64_t soonest = -1;
    for (const auto& [id, t] : tiles_) {
      if (!t.info && !t.screen) continue;
      int64_t at = t.sentAt + kFlushMs;
      if (soonest < 0 || at < soonest) soonest = at;
    }
    if (soonest >= 0) arm(soonest);
  }
  void arm(int64_t at) {
    flushArmed_ = true;
    armedFor_ = at;
    uint64_t generation = ++flushGeneration_;
    int64_t wait = at - pc::monotonicMs();
    flushTimer_.expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
    flushTimer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
      if (generation != self->flushGeneration_) return;  // armed again, sooner
      self->flushArmed_ = false;
      if (!ec && !self->closed_) self->flush();
    });
  }

  // The order tiles go in when many are due (a page joining a big board):
  // the node shown full size, then as the page lays them out, by node
  // number (the top of the page, in view, first), waiting nodes last.
  std::vector<uint32_t> dueTiles(int64_t now) const {
    std::vector<std::pair<uint64_t, uint32_t>> list;
    for (const auto& [id, t] : tiles_) {
      if ((!t.info && !t.screen) || t.sentAt + kFlushMs > now) continue;
      const NodeState* n = server_.nodes.find(id);
      uint64_t rank = id == viewing_ ? 0 : n && n->info.node > 0 ? uint64_t(n->info.node) : 1 << 20;
      list.emplace_back(rank << 32 | id, id);
    }
    std::sort(list.begin(), list.end());
    std::vector<uint32_t> out;
    for (const auto& [rank, id] : list) out.push_back(id);
    return out;
  }

  // Each tile's changes go at most every kFlushMs, at once when the tile
  // has been quiet that long; the tiles due together go in one message of
  // at most kPieceBytes, the rest as soon as it is written. While a write is
  // under way they wait, and what changes meanwhile goes as one.
  void flush() {
    if (writing_ || !queue_.empty()) {
      flushWanted_ = true;
      return;
    }
    int64_t now = pc::monotonicMs();
    std::string frame;
    size_t bytes = 0;
    bool more = false;
    for (uint32_t id : dueTiles(now)) {
      if (bytes >= kPieceBytes) {
        more = true;
        break;
      }
      Tile& t = tiles_[id];
      const NodeState* n = server_.nodes.find(id);
      if (!n) {
        t.info = t.screen = false;
        continue;
      }
      if (t.info) {
        std::string json = nodeJson(*n);
        bytes += json.size();
        send(std::move(json));
        t.info = false;
        t.told = true;
      }
      if (t.screen && t.told) {
        // The screen as the page has it, for the host library's encoder:
        // the node's, with the rows changed since they went made to differ.
        attach::Grid was = n->grid;
        was.row = t.row;
        was.col = t.col;
        was.shown = t.shown;
        for (size_t r = 0; r < t.rows.size(); ++r)
          if (t.rows[r] != n->rowVersion[r]) was.cells[r * pc::kColumns].ch ^= 1;
        std::string rows = attach::encodeRows(was, n->grid);
        if (!rows.empty()) {
          for (int i = 0; i < 4; ++i) frame.push_back(char((id >> (8 * i)) & 0xFF));
          frame.push_back(char(rows.size() & 0xFF));
          frame.push_back(char(rows.size() >> 8));
          frame += rows;
          bytes += rows.size() + 6;
          t.rows = n->rowVersion;
          t.row = int8_t(n->grid.row);
          t.col = int8_t(n->grid.col);
          t.shown = n->grid.shown;
        }
        t.screen = false;
      }
      t.sentAt = now;
    }
    if (!frame.empty()) send(std::move(frame), true);
    if (more) flushWanted_ = true;  // the next piece when this one is written
    if (!more || queue_.empty()) armFlush();
  }

  Server& server_;
  websocket::stream<Stream> ws_;
  std::string session_;
  beast::flat_buffer in_;
  net::steady_timer flushTimer_, stallTimer_;
  std::deque<Frame> queue_;
  size_t queued_ = 0;
  bool writing_ = false, closed_ = false, joined_ = false;
  bool flushArmed_ = false, flushWanted_ = false;
  int64_t armedFor_ = 0;
  uint64_t flushGeneration_ = 0;
  std::map<uint32_t, Tile> tiles_;
  uint32_t viewing_ = 0;
};

// --- an HTTP connection -------------------------------------------------------------------

// Whether a request's Transfer-Encoding is one this server reads: none, or
// "chunked" alone. Beast 1.74 takes a list that does not end in chunked
// ("gzip", "chunked, identity") as a request without a body, and the bytes
// after it as the next request: refused instead, as HTTP/1.1 asks of a
// server (RFC 9112 6.1), and so is a length beside chunked.
inline bool framingOk(const Request& req) {
  auto te = req.find(http::field::transfer_encoding);
  if (te == req.end()) return true;
  if (req.count(http::field::transfer_encoding) != 1 || req.count(http::field::content_length) != 0) return false;
  std::string v = pc::ascii::lower(std::string(te->value()));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  size_t first = v.find_first_not_of(" \t");
  return first != std::string::npos && v.substr(first) == "chunked";
}

// Whether an Authorization header carries the token as a bearer (the
// scheme's name in any case, RFC 9110 11.1), and the token.
inline std::optional<std::string_view> bearer(std::string_view v) {
  if (v.size() < 7 || pc::ascii::lower(std::string(v.substr(0, 7))) != "bearer ") return std::nullopt;
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

template <class Stream>
class HttpConn : public ConnBase, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(Server& server, Stream&& stream, std::string peer)
      : server_(server), stream_(std::move(stream)), peer_(std::move(peer)), delay_(server.io) {
    address = peer_ == "unix" ? std::string() : peer_;
    server_.enlist(server_.conns, this);
  }
  ~HttpConn() override {
    if (!listedAt) return;  // shed already, or the server is gone (an ending cut short)
    stopWaiting();
    server_.unlist(server_.conns, this);
  }
  // Closed, and no longer counted: its place is free at once.
  void shed() override {
    if (!listedAt) return;
    stopWaiting();
    server_.unlist(server_.conns, this);
    closed_ = true;
    delay_.cancel();
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  void start() {
    if constexpr (kTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(kHandshakeMs));
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    if (closed_) return;
    state = servedAny_ ? State::Idle : State::First;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(
        std::chrono::milliseconds(servedAny_ ? kKeepAliveMs : kFirstRequestMs));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, size_t) { self->readDone(ec); });
  }

  void readDone(error_code ec) {
    if (closed_) return;
    state = State::Busy;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset)
      return close();
    if (ec) {
      // What Beast's parser refused: the header too long, the body too
      // long, or no HTTP request at all. Answered, then closed.
      http::status status = ec == http::error::header_limit || ec == http::error::buffer_overflow
                                ? http::status::request_header_fields_too_large
                            : ec == http::error::body_limit ? http::status::payload_too_large
                                                            : http::status::bad_request;
      return refuse(status, http::obsolete_reason(status));
    }
    servedAny_ = true;
    Request req = parser_->release();
    if (!framingOk(req)) return refuse(http::status::bad_request, "a body's framing this server does not read");
    handle(std::move(req));
  }

  // An answer, and the connection closed after it.
  void refuse(http::status status, std::string_view why) {
    Request none;
    none.version(11);
    none.keep_alive(false);
    respond(text(none, status, std::string(why)), false);
  }

  std::string sessionOf(const Request& req) {
    auto c = req.find(http::field::cookie);
    return c == req.end() ? std::string() : cookieValue(c->value(), kCookie);
  }
  bool originOk(const Request& req, bool required) {
    auto o = req.find(http::field::origin);
    if (o == req.end()) return !required;
    return sameOrigin(o->value(), req[http::field::host], server_.scheme);
  }

  void handle(Request req) {
    server_.refreshToken();
    // Only the names the console is reached by: a page on another site that
    // has its name point here (DNS rebinding) gets nothing, and its guesses
    // never slow the sysop's own logins.
    if (!hostAllowed(req[http::field::host], server_.settings.hosts, server_.port, kTls<Stream>))
      return refuse(http::status::misdirected_request, "not a name of this console (see --host)");
    std::string_view target = req.target();
    std::string path(pathOf(target));
    bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
    if (!get && !post) return respond(text(req, http::status::method_not_allowed, "only GET and POST"));
    // A cookie that is no session is a guess: its answer waits its turn in
    // the queue of every address's wrong guesses.
    std::string cookie = sessionOf(req);
    bool session = server_.sessions.valid(cookie, pc::monotonicMs());
    int64_t wait = 0;
    if (!cookie.empty() && !session) {
      if (!mayWait(req)) return;
      wait = server_.backoff.globalDelay(pc::monotonicMs());
    }
    if (path == "/" && get) {
      if (auto t = formValue(queryOf(target), "token")) return login(req, *t, wait);
      if (session) return file(req, "/index.html");
      return later(wait, loginPage(req, http::status::ok, ""));
    }
    if (path == "/login") {
      if (!post) return respond(text(req, http::status::method_not_allowed, "POST the token"));
      if (!originOk(req, false)) return respond(text(req, http::status::forbidden, "not from this page"));
      return login(req, formValue(req.body(), "token").value_or(""), wait);
    }
    if (path == "/login.css" && get) return later(wait, fileResponse(req, path));
    if (path == "/api/nodes" || path == "/metrics") {
      if (!get) return respond(text(req, http::status::method_not_allowed, "only GET"));
      return monitor(req, path, session, wait);
    }
    if (!session) {
      Response res = text(req, http::status::unauthorized, "log in first");
      res.set(http::field::www_authenticate, "Bearer realm=\"yarvex-web\"");
      return later(wait, std::move(res));
    }
    if (path == "/logout" && post) {
      if (!originOk(req, true)) return respond(text(req, http::status::forbidden, "not from this page"));
      server_.closeSession(cookie);
      Response res = redirect(req, "", kTls<Stream>);
      res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
      return respond(std::move(res));
    }
    if (path == "/ws" && get) return upgrade(std::move(req), cookie);
    if (!get) return respond(text(req, http::status::method_not_allowed, "only GET"));
    if (path == "/index.html" || path == "/login.html" || !pageFile(path))
      return respond(text(req, http::status::not_found, "no such page"));
    file(req, path);
  }

  Response fileResponse(const Request& req, const std::string& path) {
    const PageFile* f = pageFile(path);
    return reply(req.version(), req.keep_alive(), http::status::ok, f->type,
                 path == "/index.html" ? withPad(f->body) : std::string(f->body));
  }
  void file(const Request& req, const std::string& path) { respond(fileResponse(req, path)); }

  // Whether one more answer from this sender may wait: at most
  // kMaxWaitingPerAddress at once. Past them the attempt is not looked at:
  // 429 and closed.
  bool mayWait(const Request& req) {
    std::string who = sender(req, peer_);
    if (server_.waitingBy[who] >= kMaxWaitingPerAddress) {
      if (server_.waitingBy[who] == 0) server_.waitingBy.erase(who);
      refuse(http::status::too_many_requests, "too many guesses at once from here");
      return false;
    }
    return true;
  }

  void logWrong(const std::string& who, std::string_view how) {
    std::cerr << "yarvex-web: a wrong token " << how << "from " << pc::visibleText(who) << std::endl;
  }

  // A token given: a session for the right one; every answer from an
  // address that gave a wrong one lately waits.
  void login(const Request& req, const std::string& token, int64_t wait) {
    if (!mayWait(req)) return;
    std::string who = sender(req, peer_);
    int64_t now = pc::monotonicMs();
    bool right = server_.tokenRight(token);
    if (right) {
      wait = 0;  // a stale cookie beside the right token: no queue of everyone's guesses
    } else {
      server_.backoff.failed(who, now);
      logWrong(who, "");
      wait = std::max(wait, server_.backoff.globalDelay(now));
    }
    wait = std::max(wait, server_.backoff.delayFor(who, now));
    Response res = right ? redirect(req, server_.openSession(now), kTls<Stream>)
                         : loginPage(req, http::status::unauthorized, "That token is not the one.");
    if (right) server_.backoff.succeeded(who);
    later(wait, std::move(res), who);
  }

  // /api/nodes and /metrics: the session, or the token as a bearer.
  void monitor(const Request& req, const std::string& path, bool session, int64_t wait) {
    bool ok = session;
    auto a = req.find(http::field::authorization);
    std::string who = sender(req, peer_);
    if (!ok && a != req.end()) {
      if (!mayWait(req)) return;
      int64_t now = pc::monotonicMs();
      auto token = bearer(a->value());
      ok = token && server_.tokenRight(*token);
      if (ok) wait = 0;  // the right bearer beside a stale cookie
      if (!ok) {
        server_.backoff.failed(who, now);
        logWrong(who, "as a bearer ");
        wait = std::max(wait, server_.backoff.globalDelay(now));
      }
      wait = std::max(wait, server_.backoff.delayFor(who, now));
      if (ok) server_.backoff.succeeded(who);
    }
    if (!ok) {
      Response res = text(req, http::status::unauthorized, "a session or Authorization: Bearer TOKEN");
      res.set(http::field::www_authenticate, "Bearer realm=\"yarvex-web\"");
      return later(wait, std::move(res), who);
    }
    Response res = path == "/metrics" ? reply(req.version(), req.keep_alive(), http::status::ok,
                                              "text/plain; version=0.0.4; charset=utf-8", server_.metrics())
                                      : reply(req.version(), req.keep_alive(), http::status::ok,
                                              "application/json; charset=utf-8", server_.apiNodes());
    later(wait, std::move(res), who);
  }

  void upgrade(Request req, const std::string& cookie) {
    if (!websocket::is_upgrade(req)) return respond(text(req, http::status::bad_request, "a WebSocket only"));
    if (!originOk(req, true)) return respond(text(req, http::status::forbidden, "not from this page"));
    if (server_.pages >= kMaxPages) return refuse(http::status::service_unavailable, "too many pages are open");
    // The stream is the page's now: this connection no longer counts.
    stopWaiting();
    server_.unlist(server_.conns, this);
    closed_ = true;
    auto page = std::make_shared<PageConn<Stream>>(server_, std::move(stream_), cookie);
    page->start(std::move(req));
  }

  // The answer after `ms`; while it waits the connection is one of the
  // sender's waiting answers, and the first to go when room is needed.
  void later(int64_t ms, Response res, const std::string& who = {}) {
    if (ms <= 0) return respond(std::move(res));
    std::string w = who.empty() ? sender(Request{}, peer_) : who;
    stopWaiting();
    ++server_.waitingBy[w];
    waitingFor = w;
    state = State::Waiting;
    delay_.expires_after(std::chrono::milliseconds(ms));
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(ms + kKeepAliveMs));
    auto held = std::make_shared<Response>(std::move(res));
    delay_.async_wait([self = this->shared_from_this(), held](error_code ec) {
      self->stopWaiting();
      if (!ec) self->respond(std::move(*held));
    });
  }
  void stopWaiting() {
    if (waitingFor.empty() || !listedAt) return;
    auto it = server_.waitingBy.find(waitingFor);
    if (it != server_.waitingBy.end() && --it->second == 0) server_.waitingBy.erase(it);
    waitingFor.clear();
    if (state == State::Waiting) state = State::Busy;
  }

  void respond(Response res, bool keep = true) {
    if (closed_) return;
    state = State::Busy;
    if (!keep) res.keep_alive(false);
    auto held = std::make_shared<Response>(std::move(res));
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(kKeepAliveMs));
    http::async_write(stream_, *held, [self = this->shared_from_this(), held](error_code ec, size_t) {
      if (ec || !held->keep_alive()) return self->close();
      self->read();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(net::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  Server& server_;
  Stream stream_;
  std::string peer_;
  net::steady_timer delay_;
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  bool closed_ = false, servedAny_ = false;
};

// Each serves one accepted connection.
void startTcp(Server& server, tcp::socket socket, std::string peer);
void startTls(Server& server, tcp::socket socket, std::string peer);
void startUnix(Server& server, net::local::stream_protocol::socket socket);

}  // namespace web

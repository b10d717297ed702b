// The connections of yarvex-web's HTTP side, as templates over the stream
// they run on (plain TCP, TLS over TCP, a Unix socket): each kind is
// instantiated in a file of its own (conn_tcp.cpp, conn_tls.cpp,
// conn_unix.cpp), which keeps the build's longest file short.
#pragma once
#include <sys/socket.h>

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
#include <set>

#include "auth.h"
#include "message.h"
#include "page.h"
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
  // Bytes 0 to 255 are converted one by one and joined in order, so a glyph's place in the string
  // follows its byte value.
  std::string s;
  for (int i = 0; i < 256; ++i) s += cp437ToUtf8(std::string(1, char(i)));
  return jsonString(s);
}

// Gives a complete JSON value: the quotes are part of the strftime format, so that a time of zero
// or less can be a bare null. 86400 gives "1970-01-02T00:00:00Z" in quotes, always in UTC.
inline std::string isoTime(int64_t t) {
  if (t <= 0) return "null";
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
  return buf;
}

inline bool waiting(const NodeState& n) { return n.info.activity == attach::Activity::Waiting; }

// The message carries two numbers: "id" is the key that the page sends back in "view", "node" the
// number from the node's own info. The caller's name is turned from CP437 to UTF-8 before it is
// quoted, since JSON text must be Unicode.
inline std::string nodeJson(const NodeState& n) {
  const attach::Info& i = n.info;
  std::string s = "{\"t\":\"node\",\"id\":" + std::to_string(n.id) + ",\"node\":" + std::to_string(i.node) +
                  ",\"caller\":" + jsonString(cp437ToUtf8(i.name)) + ",\"minutes\":" + std::to_string(i.minutesLeft) +
                  ",\"activity\":" + jsonString(attach::activityText(i.activity)) +
                  ",\"since\":" + std::to_string(i.since) + ",\"waiting\":" + (waiting(n) ? "true" : "false") +
                  ",\"path\":" + jsonString(n.path) + "}";
  return s;
}

// --- the server's shared state ---------------------------------------------------------

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void shed() = 0;  // dropped to make room
  // Set once a whole request has been read. Until then makeRoom() may drop the connection, and
  // read() gives it the shorter time limit.
  bool servedAny = false;
};

// The state that all connections share. They keep a reference to it and unregister themselves in
// their destructors, so it must outlive every one of them, including those held only by handlers
// still queued in the io_context.
class Server {
 public:
  Server(net::io_context& context, const Settings& s, std::string token)
      : io(context), nodes(context), settings(s), token_(std::move(token)) {}
  net::io_context& io;
  Nodes nodes;
  Sessions sessions;
  Backoff backoff;
  Settings settings;
  std::unique_ptr<ssl::context> tls;
  // Neither list owns its entries: a connection adds itself in its constructor and erases itself
  // in its destructor. A std::list is needed because each keeps an iterator to its own place,
  // which stays valid while others come and go.
  std::list<ConnBase*> conns;      // HTTP connections
  std::list<ConnBase*> pageConns;  // pages' WebSockets
  std::vector<std::function<void()>> closeListeners;
  // Counted up and down by PageConn's constructor and destructor; upgrade() holds it against
  // kMaxPages.
  size_t pages = 0;
  // Everything closed, so that the handlers still queued run out.
  void shutdown() {
    for (auto& c : closeListeners) c();
    closeListeners.clear();
    // Walks a copy, so that a connection leaving the list during shed() cannot invalidate the
    // loop.
    for (ConnBase* c : std::list<ConnBase*>(conns)) c->shed();
    for (ConnBase* c : std::list<ConnBase*>(pageConns)) c->shed();
    nodes.closeAll();
  }
  bool tokenRight(std::string_view t) const { return sameSecret(t, token_); }
  const std::string& tokenForAddress() const { return token_; }
  const std::string& glyphs() {
    // Built at the first page's hello and kept, as the table does not change.
    if (glyphs_.empty()) glyphs_ = glyphTable();
    return glyphs_;
  }
  // Room for one more connection: false when every one is busy.
  bool makeRoom() {
    if (conns.size() < kMaxConnections) return true;
    // New connections are appended, so the first one found that has served nothing is the longest
    // waiting. One that has served a request is left alone, even if it is idle now.
    for (ConnBase* c : conns) {
      if (!c->servedAny) {
        c->shed();
        return true;
      }
    }
    return false;
  }
  std::string apiNodes() const;
  std::string metrics() const;

 private:
  std::string token_, glyphs_;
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
  // Takes over the stream of the HttpConn that received the upgrade request. The page counts
  // against the limit from here on, before the WebSocket is accepted.
  PageConn(Server& server, Stream&& stream, std::string session)
      : server_(server),
        ws_(std::move(stream)),
        session_(std::move(session)),
        flushTimer_(server.io),
        stallTimer_(server.io) {
    ++server_.pages;
    at_ = server_.pageConns.insert(server_.pageConns.end(), this);
  }
  // Runs when the last handler holding a shared pointer is gone. finish() is repeated here because
  // Nodes holds a bare pointer to this object, which must be taken back on every path.
  ~PageConn() override {
    finish();
    --server_.pages;
    server_.pageConns.erase(at_);
  }
  void shed() override { drop(); }

  void start(Request req) {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own time
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "yarvex-web"); }));
    ws_.read_message_max(kMaxPageMessage);
    // Each handler captures a shared pointer to the connection, so it lives as long as some
    // operation is pending. When accepting fails, the handler just returns and the object goes
    // with it.
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      // The order matters: write() sends nothing until joined_ is set, and the hello is queued
      // before addViewer() so that the glyphs reach the page ahead of any node's state.
      self->joined_ = true;
      self->send("{\"t\":\"hello\",\"cp437\":" + self->server_.glyphs() + ",\"flushMs\":" + std::to_string(kFlushMs) +
                 "}");
      self->server_.nodes.addViewer(self.get());
      self->read();
    });
  }

  // Viewer
  void nodeShown(const NodeState& node) override { send(nodeJson(node)); }
  // What was kept for the id is erased, so if the id comes up again its screen starts from an
  // empty grid and is due at once.
  void nodeGone(uint32_t id, const std::string& how) override {
    sent_.erase(id);
    sentAt_.erase(id);
    dirty_.erase(id);
    send("{\"t\":\"gone\",\"id\":" + std::to_string(id) + ",\"how\":" + jsonString(cp437ToUtf8(how)) + "}");
  }
  void screenChanged(uint32_t id) override {
    // Only the id is noted; the grid is read when the flush runs. Many changes to one screen
    // before that collapse into one entry, and the page gets the latest state.
    dirty_.insert(id);
    armFlush();
  }
  void keysState(uint32_t id, bool keys, const std::string& why) override {
    send("{\"t\":\"keys\",\"id\":" + std::to_string(id) + ",\"keys\":" + (keys ? "true" : "false") +
         ",\"why\":" + jsonString(why) + "}");
  }
  void notice(uint32_t id, const std::string& text) override {
    send("{\"t\":\"notice\",\"id\":" + std::to_string(id) + ",\"text\":" + jsonString(cp437ToUtf8(text)) + "}");
  }

 private:
  struct Frame {
    std::string bytes;
    bool binary;
  };

  // Ends the page's part in the server but leaves the socket to the caller. It may run more than
  // once: joined_ guards the removal, and the rest does no harm when repeated.
  void finish() {
    if (joined_) server_.nodes.removeViewer(this);
    joined_ = false;
    closed_ = true;
    flushTimer_.cancel();
    stallTimer_.cancel();
  }
  void drop() {
    if (closed_) return;
    finish();
    error_code ignored;
    // Closes the socket without a WebSocket close message, as the peer may not be reading. Pending
    // operations then complete with an error and let go of their shared pointers.
    beast::get_lowest_layer(ws_).socket().close(ignored);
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

  // The polite ending, with a close code the page can see. finish() comes first so that nothing
  // more is queued; the empty handler is there to keep the connection alive until the closing is
  // done.
  void refuse(websocket::close_code code) {
    if (closed_) return;
    finish();
    ws_.async_close(code, [self = this->shared_from_this()](error_code) {});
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

  // Each tile's changes go at most every kFlushMs, at once when the tile
  // has been quiet that long; the tiles due together go in one message.
  // While a write is under way they wait, and what changes meanwhile goes
  // as one.
  void armFlush() {
    if (closed_ || dirty_.empty()) return;
    // Finds the earliest time at which a changed tile may go. One never sent counts as due at 0,
    // which gives a wait of 0 below; one sent at 5000 is due at 5000 + kFlushMs.
    int64_t due = -1;
    for (uint32_t id : dirty_) {
      auto at = sentAt_.find(id);
      int64_t d = at == sentAt_.end() ? 0 : at->second + kFlushMs;
      if (due < 0 || d < due) due = d;
    }
    // A timer already set for that time or sooner will do, as flush() arms again for whatever it
    // leaves.
    if (flushArmed_ && armedFor_ <= due) return;
    flushArmed_ = true;
    armedFor_ = due;
    // Resetting the timer cancels the old wait, but a handler already queued still runs without an
    // error. The number it captured then no longer matches, and it leaves the newer wait's flags
    // alone.
    uint64_t generation = ++flushGeneration_;
    int64_t wait = due - pc::monotonicMs();
    flushTimer_.expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
    flushTimer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
      if (generation != self->flushGeneration_) return;  // armed again, sooner
      self->flushArmed_ = false;
      if (!ec && !self->closed_) self->flush();
    });
  }

  void flush() {
    // Encoding now would only stack up frames for a slow page. The ids stay in dirty_, and the
    // write handler arms the flush again.
    if (writing_ || !queue_.empty()) {
      flushWanted_ = true;
      return;
    }
    int64_t now = pc::monotonicMs();
    std::string frame;
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      uint32_t id = *it;
      auto at = sentAt_.find(id);
      if (at != sentAt_.end() && at->second + kFlushMs > now) {
        ++it;  // not yet: it went out less than kFlushMs ago
        continue;
      }
      // Taken out before the lookups, so a node that has gone or a screen that is back to what the
      // page has does not arm the timer over and over.
      it = dirty_.erase(it);
      const NodeState* n = server_.nodes.find(id);
      if (!n) continue;
      // Makes an empty grid the first time, so the first frame is encoded against that.
      attach::Grid& was = sent_[id];
      std::string rows = attach::encodeRows(was, n->grid);
      if (rows.empty()) continue;
      // Each tile is the id in four bytes, the length of its rows in two, both low byte first,
      // then the rows. Id 0x0102 goes as 02 01 00 00 and a length of 300 as 2C 01, so the rows
      // must stay below 65536 bytes.
      for (int i = 0; i < 4; ++i) frame.push_back(char((id >> (8 * i)) & 0xFF));
      frame.push_back(char(rows.size() & 0xFF));
      frame.push_back(char(rows.size() >> 8));
      frame += rows;
      // Recorded when the frame is built, not when it has arrived. This holds because messages go
      // in order and a failed write ends the connection.
      was = n->grid;
      sentAt_[id] = now;
    }
    if (!frame.empty()) send(std::move(frame), true);
    // Sets the timer for the tiles skipped above as not yet due.
    armFlush();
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
  std::map<uint32_t, int64_t> sentAt_;     // when each tile last went
  std::map<uint32_t, attach::Grid> sent_;  // each screen as this page has it
  std::set<uint32_t> dirty_;
  uint32_t viewing_ = 0;
  std::list<ConnBase*>::iterator at_;
};

// --- an HTTP connection -------------------------------------------------------------------

template <class Stream>
class HttpConn : public ConnBase, public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  HttpConn(Server& server, Stream&& stream, std::string peer)
      : server_(server), stream_(std::move(stream)), peer_(std::move(peer)), delay_(server.io) {
    at_ = server_.conns.insert(server_.conns.end(), this);
  }
  ~HttpConn() override { server_.conns.erase(at_); }
  // Only closes the socket. A pending read then completes with an error, and readDone() does the
  // rest.
  void shed() override {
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
  // Handles one request at a time: the next read starts only from respond()'s handler. The parser
  // is made anew because Beast's serves a single message, while buffer_ stays, as it may already
  // hold the start of the next request.
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(
        std::chrono::milliseconds(servedAny ? kKeepAliveMs : kFirstRequestMs));
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](error_code ec, size_t) { self->readDone(ec); });
  }

  void readDone(error_code ec) {
    // The peer has left, the time is up or the socket was closed here, so there is nobody to
    // answer.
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
      // No complete request exists, but text() takes the version and keep-alive from one. 11 means
      // HTTP/1.1.
      Request none;
      none.version(11);
      none.keep_alive(false);
      return respond(text(none, status, std::string(http::obsolete_reason(status))), false);
    }
    servedAny = true;
    Request req = parser_->release();
    handle(std::move(req));
  }

  std::string sessionOf(const Request& req) {
    auto c = req.find(http::field::cookie);
    return c == req.end() ? std::string() : cookieValue(c->value(), kCookie);
  }
  bool hasSession(const Request& req) { return server_.sessions.valid(sessionOf(req), pc::monotonicMs()); }
  // A missing Origin passes only where it is not required: login accepts it, while logout and the
  // WebSocket do not. An Origin that is present must match the Host in either case.
  bool originOk(const Request& req, bool required) {
    auto o = req.find(http::field::origin);
    if (o == req.end()) return !required;
    return sameOrigin(o->value(), req[http::field::host]);
  }

  // The order of the tests is the access rule. Everything above the hasSession() check further
  // down answers without a session or, like monitor(), makes its own check; a path added below it
  // needs a session.
  void handle(Request req) {
    std::string_view target = req.target();
    // A copy, since target points into req, which upgrade() takes over by move.
    std::string path(pathOf(target));
    bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
    if (!get && !post) return respond(text(req, http::status::method_not_allowed, "only GET and POST"));
    if (path == "/" && get) {
      if (auto t = formValue(queryOf(target), "token")) return login(req, *t);
      if (hasSession(req)) return file(req, "/index.html");
      return respond(loginPage(req, http::status::ok, ""));
    }
    if (path == "/login") {
      if (!post) return respond(text(req, http::status::method_not_allowed, "POST the token"));
      if (!originOk(req, false)) return respond(text(req, http::status::forbidden, "not from this page"));
      return login(req, formValue(req.body(), "token").value_or(""));
    }
    if (path == "/login.css" && get) return file(req, path);
    if (path == "/api/nodes" || path == "/metrics") {
      if (!get) return respond(text(req, http::status::method_not_allowed, "only GET"));
      return monitor(req, path);
    }
    if (!hasSession(req)) {
      Response res = text(req, http::status::unauthorized, "log in first");
      res.set(http::field::www_authenticate, "Bearer realm=\"yarvex-web\"");
      return respond(std::move(res));
    }
    if (path == "/logout" && post) {
      if (!originOk(req, true)) return respond(text(req, http::status::forbidden, "not from this page"));
      server_.sessions.close(sessionOf(req));
      Response res = redirect(req, "", kTls<Stream>);
      // Max-Age=0 makes the browser delete its cookie; name and path must be those set at login
      // for it to be the same cookie.
      res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
      return respond(std::move(res));
    }
    if (path == "/ws" && get) return upgrade(std::move(req));
    if (!get) return respond(text(req, http::status::method_not_allowed, "only GET"));
    // These two are served by "/" alone, which picks between them by session; the login page also
    // needs its marker filled in.
    if (path == "/index.html" || path == "/login.html" || !pageFile(path))
      return respond(text(req, http::status::not_found, "no such page"));
    file(req, path);
  }

  void file(const Request& req, const std::string& path) {
    const PageFile* f = pageFile(path);
    respond(reply(req.version(), req.keep_alive(), http::status::ok, f->type, std::string(f->body)));
  }

  // A token given: a session for the right one; every answer from an
  // address that gave a wrong one lately waits.
  void login(const Request& req, const std::string& token) {
    std::string who = sender(req, peer_);
    int64_t now = pc::monotonicMs();
    bool right = server_.tokenRight(token);
    if (!right) {
      // Counted before delayFor(), so that the first wrong token already waits 250 ms. succeeded()
      // comes after it for the same reason: a right token serves out the wait earned by earlier
      // wrong ones, and only then is the address forgotten.
      server_.backoff.failed(who, now);
      std::cerr << "yarvex-web: a wrong token from " << who << std::endl;
    }
    int64_t wait = server_.backoff.delayFor(who, now);
    Response res = right ? redirect(req, server_.sessions.open(now), kTls<Stream>)
                         : loginPage(req, http::status::unauthorized, "That token is not the one.");
    if (right) server_.backoff.succeeded(who);
    later(wait, std::move(res));
  }

  // /api/nodes and /metrics: the session, or the token as a bearer.
  void monitor(const Request& req, const std::string& path) {
    bool ok = hasSession(req);
    int64_t wait = 0;
    auto a = req.find(http::field::authorization);
    // A request without an Authorization header is turned away at once and not counted as a wrong
    // token. A valid session skips the header altogether.
    if (!ok && a != req.end()) {
      std::string_view v = a->value();
      std::string who = sender(req, peer_);
      int64_t now = pc::monotonicMs();
      // The test of the first seven characters also guards substr(7), which throws when the value
      // is shorter.
      ok = v.substr(0, 7) == "Bearer " && server_.tokenRight(v.substr(7));
      if (!ok) server_.backoff.failed(who, now);
      wait = server_.backoff.delayFor(who, now);
      if (ok) server_.backoff.succeeded(who);
    }
    if (!ok) {
      Response res = text(req, http::status::unauthorized, "a session or Authorization: Bearer TOKEN");
      res.set(http::field::www_authenticate, "Bearer realm=\"yarvex-web\"");
      return later(wait, std::move(res));
    }
    Response res = path == "/metrics" ? reply(req.version(), req.keep_alive(), http::status::ok,
                                              "text/plain; version=0.0.4; charset=utf-8", server_.metrics())
                                      : reply(req.version(), req.keep_alive(), http::status::ok,
                                              "application/json; charset=utf-8", server_.apiNodes());
    later(wait, std::move(res));
  }

  void upgrade(Request req) {
    if (!websocket::is_upgrade(req)) return respond(text(req, http::status::bad_request, "a WebSocket only"));
    // Browsers let any site open a WebSocket to any host, so the Origin has to be checked here,
    // and one must be present.
    if (!originOk(req, true)) return respond(text(req, http::status::forbidden, "not from this page"));
    if (server_.pages >= kMaxPages)
      return respond(text(req, http::status::service_unavailable, "too many pages are open"));
    // The page takes the stream by move, so this connection must not use it again. No further read
    // is started, so the object goes when the current handler returns and leaves the list of HTTP
    // connections.
    auto page = std::make_shared<PageConn<Stream>>(server_, std::move(stream_), sessionOf(req));
    page->start(std::move(req));
    closed_ = true;  // the stream is the page's now
  }

  void later(int64_t ms, Response res) {
    if (ms <= 0) return respond(std::move(res));
    delay_.expires_after(std::chrono::milliseconds(ms));
    // Set beyond the wait, so that the stream's own deadline does not fall due first.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(ms + kKeepAliveMs));
    auto held = std::make_shared<Response>(std::move(res));
    delay_.async_wait([self = this->shared_from_this(), held](error_code ec) {
      if (!ec) self->respond(std::move(*held));
    });
  }

  void respond(Response res, bool keep = true) {
    if (closed_) return;
    if (!keep) res.keep_alive(false);
    // The write refers to the response until it completes, so the handler shares ownership of it.
    auto held = std::make_shared<Response>(std::move(res));
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(kKeepAliveMs));
    http::async_write(stream_, *held, [self = this->shared_from_this(), held](error_code ec, size_t) {
      // Either the connection closes or the next request is read; the loop of a kept connection
      // runs through here.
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
  // The limit covers the largest header and body together; beyond it the read fails with
  // buffer_overflow, which readDone() answers as a header too large.
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::list<ConnBase*>::iterator at_;
  // Set by close() and by upgrade(). respond() and close() test it first, so neither touches a
  // stream that is shut or has been moved away.
  bool closed_ = false;
};

// Each serves one accepted connection.
void startTcp(Server& server, tcp::socket socket, std::string peer);
void startTls(Server& server, tcp::socket socket, std::string peer);
void startUnix(Server& server, net::local::stream_protocol::socket socket);

}  // namespace web

#include "server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <ctime>
#include <deque>
#include <iostream>
#include <list>
#include <set>

#include "auth.h"
#include "host/local_socket.h"
#include "message.h"
#include "page.h"
#include "pc/machine.h"
#include "pc/screen.h"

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

template <class S>
constexpr bool kTls = std::is_same_v<S, TlsStream>;

namespace {

constexpr const char* kCookie = "yarvex_web";
constexpr int kFirstRequestMs = 10000;  // a new connection's request must be in by then
constexpr int kKeepAliveMs = 30000;     // and the next one on a kept connection
constexpr int kHandshakeMs = 10000;

// The glyphs of CP437 as the page draws them (the sysop's terminal's).
std::string glyphTable() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += cp437ToUtf8(std::string(1, char(i)));
  return jsonString(s);
}

std::string isoTime(int64_t t) {
  if (t <= 0) return "null";
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "\"%Y-%m-%dT%H:%M:%SZ\"", &tm);
  return buf;
}

bool waiting(const NodeState& n) { return n.info.activity == attach::Activity::Waiting; }

std::string nodeJson(const NodeState& n) {
  const attach::Info& i = n.info;
  std::string s = "{\"t\":\"node\",\"id\":" + std::to_string(n.id) + ",\"node\":" + std::to_string(i.node) +
                  ",\"caller\":" + jsonString(cp437ToUtf8(i.name)) + ",\"minutes\":" + std::to_string(i.minutesLeft) +
                  ",\"activity\":" + jsonString(attach::activityText(i.activity)) +
                  ",\"since\":" + std::to_string(i.since) + ",\"waiting\":" + (waiting(n) ? "true" : "false") +
                  ",\"path\":" + jsonString(n.path) + "}";
  return s;
}

}  // namespace

// --- the server's shared state ---------------------------------------------------------

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void shed() = 0;  // dropped to make room
  bool servedAny = false;
};

class Server {
 public:
  Server(net::io_context& io, const Settings& s, std::string token)
      : io(io), nodes(io), settings(s), token_(std::move(token)) {}
  net::io_context& io;
  Nodes nodes;
  Sessions sessions;
  Backoff backoff;
  Settings settings;
  std::unique_ptr<ssl::context> tls;
  std::list<ConnBase*> conns;       // HTTP connections
  std::list<ConnBase*> pageConns;   // pages' WebSockets
  std::vector<std::function<void()>> closeListeners;
  size_t pages = 0;
  // Everything closed, so that the handlers still queued run out.
  void shutdown() {
    for (auto& c : closeListeners) c();
    closeListeners.clear();
    for (ConnBase* c : std::list<ConnBase*>(conns)) c->shed();
    for (ConnBase* c : std::list<ConnBase*>(pageConns)) c->shed();
    nodes.closeAll();
  }
  bool tokenRight(std::string_view t) const { return sameSecret(t, token_); }
  const std::string& tokenForAddress() const { return token_; }
  const std::string& glyphs() {
    if (glyphs_.empty()) glyphs_ = glyphTable();
    return glyphs_;
  }
  // Room for one more connection: false when every one is busy.
  bool makeRoom() {
    if (conns.size() < kMaxConnections) return true;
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

std::string Server::apiNodes() const {
  std::string s = "{\"nodes\":[";
  bool first = true;
  for (const auto& [id, n] : nodes.nodes()) {
    if (!n.shown) continue;
    bool w = waiting(n);
    const attach::Info& i = n.info;
    if (!first) s += ",";
    first = false;
    s += "{\"node\":" + (i.node > 0 ? std::to_string(i.node) : std::string("null")) +
         ",\"caller\":" + (w || i.name.empty() ? std::string("null") : jsonString(cp437ToUtf8(i.name))) +
         ",\"minutes_left\":" + (w ? std::string("null") : std::to_string(i.minutesLeft)) +
         ",\"activity\":" + jsonString(attach::activityText(i.activity)) + ",\"started\":" + isoTime(i.since) +
         ",\"state\":" + (w ? "\"waiting\"" : "\"in a call\"") + "}";
  }
  return s + "]}\n";
}

std::string Server::metrics() const {
  size_t inCall = 0, wait = 0;
  for (const auto& [id, n] : nodes.nodes()) {
    if (!n.shown) continue;
    (waiting(n) ? wait : inCall)++;
  }
  std::string s;
  s += "# HELP yarvex_nodes_in_call Nodes with a caller on the line.\n# TYPE yarvex_nodes_in_call gauge\n";
  s += "yarvex_nodes_in_call " + std::to_string(inCall) + "\n";
  s += "# HELP yarvex_nodes_waiting Nodes waiting for a caller.\n# TYPE yarvex_nodes_waiting gauge\n";
  s += "yarvex_nodes_waiting " + std::to_string(wait) + "\n";
  s += "# HELP yarvex_sysops_attached Sysops' pages open on this console.\n# TYPE yarvex_sysops_attached gauge\n";
  s += "yarvex_sysops_attached " + std::to_string(pages) + "\n";
  return s;
}

// --- responses ---------------------------------------------------------------------------

namespace {

void secure(Response& res) {
  res.set(http::field::server, "yarvex-web");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
          "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
}

Response reply(unsigned version, bool keepAlive, http::status status, std::string_view type, std::string body) {
  Response res{status, version};
  secure(res);
  res.set(http::field::content_type, type);
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response text(const Request& req, http::status status, std::string body) {
  return reply(req.version(), req.keep_alive(), status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

Response loginPage(const Request& req, http::status status, std::string_view message) {
  const PageFile* f = pageFile("/login.html");
  std::string body(f->body);
  size_t at = body.find("<!--message-->");
  if (at != std::string::npos) body.replace(at, 14, std::string(message));  // fixed words, never the request's
  return reply(req.version(), req.keep_alive(), status, f->type, std::move(body));
}

Response redirect(const Request& req, const std::string& cookie, bool tls) {
  Response res = reply(req.version(), req.keep_alive(), http::status::see_other, "text/plain; charset=utf-8", "");
  res.set(http::field::location, "/");
  if (!cookie.empty())
    res.set(http::field::set_cookie, std::string(kCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict" +
                                         (tls ? "; Secure" : ""));
  return res;
}

// A request's own words on who sends it, for the slowing of bad logins:
// the peer's address; behind a reverse proxy on a Unix socket (only the
// proxy can reach it), the address the proxy names last.
std::string sender(const Request& req, const std::string& peer) {
  if (peer != "unix") return peer;
  auto f = req.find("X-Forwarded-For");
  if (f == req.end()) return peer;
  std::string_view v = f->value();
  size_t comma = v.rfind(',');
  std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  return "unix " + std::string(last.substr(0, 64));
}

}  // namespace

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
    at_ = server_.pageConns.insert(server_.pageConns.end(), this);
  }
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
    ws_.async_accept(req, [self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      self->send("{\"t\":\"hello\",\"cp437\":" + self->server_.glyphs() + ",\"flushMs\":" +
                 std::to_string(kFlushMs) + "}");
      self->server_.nodes.addViewer(self.get());
      self->joined_ = true;
      self->read();
    });
  }

  // Viewer
  void nodeShown(const NodeState& node) override { send(nodeJson(node)); }
  void nodeGone(uint32_t id, const std::string& how) override {
    sent_.erase(id);
    dirty_.erase(id);
    send("{\"t\":\"gone\",\"id\":" + std::to_string(id) + ",\"how\":" + jsonString(cp437ToUtf8(how)) + "}");
  }
  void screenChanged(uint32_t id) override {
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
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec || self->closed_) return self->finish();
      std::string msg = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (!self->ws_.got_text()) return self->refuse(websocket::close_code::unknown_data);
      if (!self->handle(msg)) return self->refuse(websocket::close_code::policy_error);
      self->read();
    });
  }

  void refuse(websocket::close_code code) {
    if (closed_) return;
    finish();
    ws_.async_close(code, [self = this->shared_from_this()](error_code) {});
  }

  // False when the message is not one of the page's, or the session has ended.
  bool handle(const std::string& text) {
    PageMessage m;
    if (!parsePageMessage(text, &m)) return false;
    if (!server_.sessions.valid(session_, pc::monotonicMs())) return false;
    std::string t = m.text("t");
    if (t == "view") {
      auto id = m.number("id");
      if (!id || *id <= 0 || *id > 0xFFFFFFFF) return false;
      viewing_ = uint32_t(*id);
      server_.nodes.view(this, viewing_);
    } else if (t == "leave") {
      viewing_ = 0;
      server_.nodes.unview(this);
    } else if (t == "key") {
      uint16_t word = keyWord(m.text("key"), m.flag("ctrl"));
      if (word != 0 && viewing_ != 0) server_.nodes.key(this, word);
    }
    return true;  // kinds for newer pages are let be
  }

  void send(std::string bytes, bool binary = false) {
    if (closed_) return;
    queued_ += bytes.size();
    if (queued_ > kMaxQueued) return drop();  // it stopped reading
    queue_.push_back(Frame{std::move(bytes), binary});
    write();
  }

  void write() {
    if (writing_ || queue_.empty() || closed_ || !joined_) return;
    writing_ = true;
    ws_.binary(queue_.front().binary);
    stallTimer_.expires_after(std::chrono::milliseconds(kStallMs));
    stallTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->drop();  // a page that takes nothing for so long is gone
    });
    ws_.async_write(net::buffer(queue_.front().bytes), [self = this->shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->stallTimer_.cancel();
      if (self->closed_) return;
      if (ec) return self->drop();
      self->queued_ -= self->queue_.front().bytes.size();
      self->queue_.pop_front();
      if (self->flushWanted_ && self->queue_.empty()) {
        self->flushWanted_ = false;
        self->armFlush();
      }
      self->write();
    });
  }

  // The screens that changed go together, at most every kFlushMs; while a
  // write is under way they wait, and what changes meanwhile goes as one.
  void armFlush() {
    if (flushArmed_ || closed_) return;
    flushArmed_ = true;
    int64_t wait = lastFlushMs_ + kFlushMs - pc::monotonicMs();
    flushTimer_.expires_after(std::chrono::milliseconds(wait > 0 ? wait : 0));
    flushTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->flushArmed_ = false;
      if (!ec && !self->closed_) self->flush();
    });
  }

  void flush() {
    if (writing_ || !queue_.empty()) {
      flushWanted_ = true;
      return;
    }
    lastFlushMs_ = pc::monotonicMs();
    std::string frame;
    for (uint32_t id : dirty_) {
      const NodeState* n = server_.nodes.find(id);
      if (!n) continue;
      attach::Grid& was = sent_[id];
      std::string rows = attach::encodeRows(was, n->grid);
      if (rows.empty()) continue;
      for (int i = 0; i < 4; ++i) frame.push_back(char((id >> (8 * i)) & 0xFF));
      frame.push_back(char(rows.size() & 0xFF));
      frame.push_back(char(rows.size() >> 8));
      frame += rows;
      was = n->grid;
    }
    dirty_.clear();
    if (!frame.empty()) send(std::move(frame), true);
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
  int64_t lastFlushMs_ = 0;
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
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(
        std::chrono::milliseconds(servedAny ? kKeepAliveMs : kFirstRequestMs));
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->readDone(ec);
    });
  }

  void readDone(error_code ec) {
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
  bool originOk(const Request& req, bool required) {
    auto o = req.find(http::field::origin);
    if (o == req.end()) return !required;
    return sameOrigin(o->value(), req[http::field::host]);
  }

  void handle(Request req) {
    std::string_view target = req.target();
    std::string path(pathOf(target));
    bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
    if (!get && !post) return respond(text(req, http::status::method_not_allowed, "only GET and POST"));
    if (path == "/" && get) {
      if (auto t = formValue(queryOf(target), "token")) return login(std::move(req), *t);
      if (hasSession(req)) return file(req, "/index.html");
      return respond(loginPage(req, http::status::ok, ""));
    }
    if (path == "/login") {
      if (!post) return respond(text(req, http::status::method_not_allowed, "POST the token"));
      if (!originOk(req, false)) return respond(text(req, http::status::forbidden, "not from this page"));
      return login(std::move(req), formValue(req.body(), "token").value_or(""));
    }
    if (path == "/login.css" && get) return file(req, path);
    if (path == "/api/nodes" || path == "/metrics") {
      if (!get) return respond(text(req, http::status::method_not_allowed, "only GET"));
      return monitor(std::move(req), path);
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
      res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
      return respond(std::move(res));
    }
    if (path == "/ws" && get) return upgrade(std::move(req));
    if (!get) return respond(text(req, http::status::method_not_allowed, "only GET"));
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
  void login(Request req, const std::string& token) {
    std::string who = sender(req, peer_);
    int64_t now = pc::monotonicMs();
    bool right = server_.tokenRight(token);
    if (!right) {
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
  void monitor(Request req, const std::string& path) {
    bool ok = hasSession(req);
    int64_t wait = 0;
    auto a = req.find(http::field::authorization);
    if (!ok && a != req.end()) {
      std::string_view v = a->value();
      std::string who = sender(req, peer_);
      int64_t now = pc::monotonicMs();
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
    if (!originOk(req, true)) return respond(text(req, http::status::forbidden, "not from this page"));
    if (server_.pages >= kMaxPages)
      return respond(text(req, http::status::service_unavailable, "too many pages are open"));
    auto page = std::make_shared<PageConn<Stream>>(server_, std::move(stream_), sessionOf(req));
    page->start(std::move(req));
    closed_ = true;  // the stream is the page's now
  }

  void later(int64_t ms, Response res) {
    if (ms <= 0) return respond(std::move(res));
    delay_.expires_after(std::chrono::milliseconds(ms));
    beast::get_lowest_layer(stream_).expires_after(std::chrono::milliseconds(ms + kKeepAliveMs));
    auto held = std::make_shared<Response>(std::move(res));
    delay_.async_wait([self = this->shared_from_this(), held](error_code ec) {
      if (!ec) self->respond(std::move(*held));
    });
  }

  void respond(Response res, bool keep = true) {
    if (closed_) return;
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
  std::list<ConnBase*>::iterator at_;
  bool closed_ = false;
};

// --- listening ----------------------------------------------------------------------------

namespace {

template <class Acceptor>
class Listener : public std::enable_shared_from_this<Listener<Acceptor>> {
 public:
  Listener(Server& server, Acceptor acceptor)
      : server_(server), acceptor_(std::move(acceptor)), pause_(server.io) {}
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }
  void start() {
    acceptor_.async_accept([self = this->shared_from_this()](error_code ec, typename Acceptor::protocol_type::socket s) {
      self->accepted(ec, std::move(s));
    });
  }

 private:
  void accepted(error_code ec, typename Acceptor::protocol_type::socket s) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors: the connection waits in the backlog; looked at
      // again in a while, not at once.
      pause_.expires_after(std::chrono::milliseconds(200));
      pause_.async_wait([self = this->shared_from_this()](error_code e) {
        if (!e) self->start();
      });
      return;
    }
    if (!server_.makeRoom()) {
      error_code ignored;
      s.close(ignored);
      return start();
    }
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      error_code e;
      auto remote = s.remote_endpoint(e);
      std::string peer = e ? "?" : remote.address().to_string();
      s.set_option(tcp::no_delay(true), e);
      if (server_.tls) {
        std::make_shared<HttpConn<TlsStream>>(server_, TlsStream(beast::tcp_stream(std::move(s)), *server_.tls), peer)
            ->start();
      } else {
        std::make_shared<HttpConn<beast::tcp_stream>>(server_, beast::tcp_stream(std::move(s)), peer)->start();
      }
    } else {
      std::make_shared<HttpConn<UnixStream>>(server_, UnixStream(std::move(s)), "unix")->start();
    }
    start();
  }

  Server& server_;
  Acceptor acceptor_;
  net::steady_timer pause_;
};

bool isNumber(const std::string& s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool parseListen(const std::string& text, ListenAddress* out, std::string* why) {
  *out = ListenAddress{};
  if (text.rfind("unix:", 0) == 0) {
    out->unix = true;
    out->path = text.substr(5);
    out->loopback = true;  // only this machine's users reach it
    sockaddr_un addr;
    if (out->path.empty() || !host::localAddress(out->path, &addr)) {
      *why = "a Unix socket's path, short enough for one";
      return false;
    }
    return true;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || !isNumber(text.substr(colon + 1)) || std::stoul(text.substr(colon + 1)) > 65535) {
    *why = "ADDRESS:PORT, [IPv6]:PORT or unix:PATH";
    return false;
  }
  std::string host = text.substr(0, colon);
  out->port = unsigned(std::stoul(text.substr(colon + 1)));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  auto a = net::ip::make_address(host, ec);
  if (ec) {
    *why = "'" + host + "' is not a numeric address (or localhost)";
    return false;
  }
  out->address = a.to_string();
  out->loopback = a.is_loopback();
  return true;
}

namespace {

// A Unix socket to listen on: a stale one is replaced, a live one is not.
bool unixListener(Server& server, const std::string& path, std::string* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = "it exists and is not a socket";
      return false;
    }
    bool refused = false;
    int fd = host::connectLocal(path, 1000, why, &refused);
    if (fd >= 0 || !refused) {
      if (fd >= 0) ::close(fd);
      *why = "something is already listening there";
      return false;
    }
    ::unlink(path.c_str());
  }
  net::local::stream_protocol::acceptor acceptor(server.io);
  error_code ec;
  acceptor.open(net::local::stream_protocol(), ec);
  // The proxy in front may be another user of the socket's group: 0660.
  mode_t old = ::umask(0117);
  if (!ec) acceptor.bind(net::local::stream_protocol::endpoint(path), ec);
  ::umask(old);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  auto l = std::make_shared<Listener<net::local::stream_protocol::acceptor>>(server, std::move(acceptor));
  l->start();
  server.closeListeners.push_back([l] { l->close(); });
  return true;
}

bool tcpListener(Server& server, const ListenAddress& where, unsigned* port, std::string* why) {
  tcp::endpoint ep(net::ip::make_address(where.address), static_cast<unsigned short>(where.port));
  tcp::acceptor acceptor(server.io);
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  *port = acceptor.local_endpoint().port();
  auto l = std::make_shared<Listener<tcp::acceptor>>(server, std::move(acceptor));
  l->start();
  server.closeListeners.push_back([l] { l->close(); });
  return true;
}

int fail(const std::string& what, const std::string& why) {
  std::cerr << "yarvex-web: " << what << ": " << why << std::endl;
  return 2;
}

int run(Server& server, const ListenAddress& where, bool tls, const std::string& tokenFile, bool made) {
  const Settings& s = server.settings;
  std::string why;
  if (tls) {
    server.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    server.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    error_code ec;
    server.tls->use_certificate_chain_file(s.tlsCert, ec);
    if (ec) return fail("--tls-cert " + s.tlsCert, ec.message());
    server.tls->use_private_key_file(s.tlsKey, ssl::context::pem, ec);
    if (ec) return fail("--tls-key " + s.tlsKey, ec.message());
  }
  if (!server.nodes.watch(s.nodeDirs, &why)) {
    std::cerr << "yarvex-web: " << why << std::endl;
    return 2;
  }
  unsigned port = 0;
  if (where.unix ? !unixListener(server, where.path, &why) : !tcpListener(server, where, &port, &why))
    return fail("--listen " + s.listen, why);

  if (made) std::cerr << "yarvex-web: a new token in " << tokenFile << std::endl;
  if (where.unix) {
    std::cout << "yarvex-web: unix:" << where.path << " (the token is in " << tokenFile << ")" << std::endl;
  } else {
    std::string host = where.address.find(':') != std::string::npos ? "[" + where.address + "]" : where.address;
    std::cout << "yarvex-web: " << (tls ? "https" : "http") << "://" << host << ":" << port << "/?token="
              << server.tokenForAddress() << std::endl;
  }
  net::signal_set stop(server.io, SIGINT, SIGTERM);
  stop.async_wait([&](error_code, int) { server.io.stop(); });
  server.io.run();
  return 0;
}

}  // namespace

int serve(const Settings& s) {
  ListenAddress where;
  std::string why;
  if (!parseListen(s.listen, &where, &why)) return fail("--listen " + s.listen, why);
  bool tls = !s.tlsCert.empty() || !s.tlsKey.empty();
  if (tls && (s.tlsCert.empty() || s.tlsKey.empty())) return fail("--tls-cert and --tls-key", "give both");
  if (tls && where.unix) return fail("--listen " + s.listen, "TLS is for a TCP address (the proxy in front does it)");
  if (!where.loopback && !tls)
    return fail("--listen " + s.listen, "an address beyond loopback needs TLS (--tls-cert FILE --tls-key FILE)");
  if (s.nodeDirs.empty()) return fail("--nodes", "at least one directory of nodes' sockets is needed");
  std::string tokenFile = s.tokenFile.empty() ? defaultTokenFile() : s.tokenFile;
  std::string token;
  bool made = false;
  if (!loadToken(tokenFile, &token, &made, &why)) return fail("--token-file " + tokenFile, why);

  ::signal(SIGPIPE, SIG_IGN);
  net::io_context io(1);
  auto server = std::make_unique<Server>(io, s, token);
  int status = run(*server, where, tls, tokenFile, made);
  // The handlers still queued hold connections that name the server: they
  // run out before it goes.
  server->shutdown();
  io.restart();
  io.run_for(std::chrono::seconds(2));
  server.reset();
  if (where.unix && status == 0) ::unlink(where.path.c_str());
  return status;
}

}  // namespace web

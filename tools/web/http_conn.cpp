#include "http_conn.h"

#include <boost/beast/websocket.hpp>
#include <iostream>
#include <optional>

#include "message.h"
#include "page.h"
#include "page_conn.h"
#include "pc/ascii.h"
#include "pc/cp437.h"
#include "pc/machine.h"

namespace web {

namespace {

namespace websocket = beast::websocket;

constexpr const char* kCookie = "yarvex_web";
constexpr int kFirstRequestMs = 10000;  // a new connection's request must be in by then
constexpr int kKeepAliveMs = 30000;     // and the next one on a kept connection
constexpr int kHandshakeMs = 10000;

// --- responses ---------------------------------------------------------------------------

void secure(Response& res) {
  res.set(http::field::server, "yarvex-web");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "same-origin");  // no-referrer would make a form's Origin "null"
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
    res.set(http::field::set_cookie,
            std::string(kCookie) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict" + (tls ? "; Secure" : ""));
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

// Whether a request's Transfer-Encoding is one this server reads: none, or
// "chunked" alone. Beast 1.74 takes a list that does not end in chunked
// ("gzip", "chunked, identity") as a request without a body, and the bytes
// after it as the next request: refused instead, as HTTP/1.1 asks of a
// server (RFC 9112 6.1), and so is a length beside chunked.
bool framingOk(const Request& req) {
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
std::optional<std::string_view> bearer(std::string_view v) {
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
    openPage(server_, std::move(stream_), cookie, std::move(req));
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

}  // namespace

void startTcp(Server& server, tcp::socket socket, std::string peer) {
  std::make_shared<HttpConn<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)), std::move(peer))->start();
}

void startTls(Server& server, tcp::socket socket, std::string peer) {
  std::make_shared<HttpConn<TlsStream>>(server, TlsStream(beast::tcp_stream(std::move(socket)), *server.tls),
                                        std::move(peer))
      ->start();
}

void startUnix(Server& server, net::local::stream_protocol::socket socket) {
  std::make_shared<HttpConn<UnixStream>>(server, UnixStream(std::move(socket)), "unix")->start();
}

}  // namespace web

/*
 * Runs the web console's server side: checks the settings, opens one TCP or Unix listening socket,
 * and hands each accepted connection to the code that speaks plain HTTP, TLS or the Unix socket.
 * serve() drives it all: it loads the token, builds the Server, lets run() set up TLS, the node
 * watching and the listener, and then takes everything down in a fixed order. The Server holds
 * what connections share: the lists they enter themselves in, the token, the sessions and the
 * nodes. Ending a session, for whatever reason, also ends the pages opened in it. All handlers run
 * on the one thread inside io.run(), so nothing here is locked.
 */
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "host/local_socket.h"
#include "http_conn.h"
#include "message.h"
#include "pc/cp437.h"
#include "pc/machine.h"
#include "streams.h"

namespace web {

Server::Server(net::io_context& context, const Settings& s, std::string token)
    : io(context), nodes(context), settings(s), sweep_(context), token_(std::move(token)) {}

Server::~Server() {
  // A connection still held by a queued handler (only when the ending
  // was cut short) must not reach back into a server that is gone.
  for (ConnBase* c : conns) c->listedAt.reset();
  // The page's destructor tests listedAt before it touches its server, so an emptied one makes it
  // return at once.
  for (ConnBase* c : pageConns) c->listedAt.reset();
}

// The connection keeps its own place in the list. A std::list iterator stays valid while other
// entries come and go, so unlist() needs no search.
void Server::enlist(std::list<ConnBase*>& list, ConnBase* c) { c->listedAt = list.insert(list.end(), c); }

// Calling it twice does no harm: the first call empties listedAt and the second finds nothing to
// erase.
void Server::unlist(std::list<ConnBase*>& list, ConnBase* c) {
  if (c->listedAt) list.erase(*c->listedAt);
  c->listedAt.reset();
}

// The order matters. `ending` goes up first, so a connection accepted from here on is closed at
// once; then the listeners stop, then connections and pages are shed. The nodes come last, because
// a page that is shed still takes itself out of their viewers.
void Server::shutdown() {
  ending = true;
  sweep_.cancel();
  for (auto& c : closeListeners) c();
  closeListeners.clear();
  // A copy is walked because a connection that goes away erases itself from the real list, which
  // would break the loop's iterator.
  for (ConnBase* c : std::list<ConnBase*>(conns)) c->shed();
  for (ConnBase* c : std::list<ConnBase*>(pageConns)) c->shed();
  nodes.closeAll();
}

// An empty token_ matches nothing, not even an empty `t`. This is how a missing token file locks
// out new logins instead of opening the door.
bool Server::tokenRight(std::string_view t) const { return !token_.empty() && sameSecret(t, token_); }

namespace {

// A fingerprint for noticing change without reading the file. A replacement by rename shows in the
// inode, an edit in size or times, a chmod in the mode. It is empty when lstat fails, which no
// real stamp can be.
std::string stampOf(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + ":" +
         std::to_string(st.st_mode);
}

}  // namespace

// Expects the token to be loaded already: it only notes the file's present stamp, so
// refreshToken() does no work until that stamp differs.
void Server::followTokenFile(const std::string& file) {
  tokenFile_ = file;
  tokenStamp_ = stampOf(file);
}

// Called from the minute's sweep. Without a followed file, or with an unchanged stamp, it does
// nothing.
void Server::refreshToken() {
  if (tokenFile_.empty()) return;
  std::string stamp = stampOf(tokenFile_);
  if (stamp == tokenStamp_) return;
  // Noted before the load, so a file with bad contents is complained about once and not looked at
  // again until it changes.
  tokenStamp_ = stamp;
  std::string fresh, why;
  bool made = false;
  if (stamp.empty()) why = "it is gone; no token is taken until it is back";
  else if (!loadToken(tokenFile_, &fresh, &made, &why)) why += "; no token is taken until it is right";
  // A file that was touched or rewritten with the same token ends no session.
  if (fresh == token_) return;
  token_ = fresh;
  // Sessions opened with the old token must not outlive it, so each one is cleared and its pages
  // are closed with it.
  for (const std::string& id : sessions.clear()) sessionEnded(id);
  if (token_.empty())
    std::cerr << "yarvex-web: --token-file " << pc::visibleText(tokenFile_) << ": " << pc::visibleText(why)
              << std::endl;
  else
    std::cerr << "yarvex-web: a new token in " << pc::visibleText(tokenFile_) << ": every session ended" << std::endl;
}

// Called before a new connection is started; false means it must be refused. An address at its own
// limit has to give up one of its own connections first, so it cannot push out others'. An empty
// address (a Unix socket's peer) skips that step and counts only towards the total.
bool Server::makeRoom(const std::string& address) {
  if (!address.empty()) {
    size_t mine = 0;
    for (ConnBase* c : conns) mine += c->address == address;
    if (mine >= kMaxPerAddress && !shedOne(&address)) return false;
  }
  return conns.size() < kMaxConnections || shedOne(nullptr);
}

void Server::sessionEnded(const std::string& id) {
  // openSession() passes on whatever was evicted, and that is an empty id when nothing was.
  if (id.empty()) return;
  for (ConnBase* c : std::list<ConnBase*>(pageConns))
    if (const std::string* s = c->session(); s && sameSecret(*s, id)) c->sessionEnded();
}

// Opening one session may push out another, whose pages are then closed here.
std::string Server::openSession(int64_t now) {
  std::string evicted;
  std::string id = sessions.open(now, &evicted);
  sessionEnded(evicted);
  return id;
}

void Server::closeSession(const std::string& id) {
  sessions.close(id);
  sessionEnded(id);
}

// The timer fires once, so the handler arms it again as its last step. `ending` is tested besides
// the error because a handler already queued when shutdown() cancels the timer still arrives
// without one.
void Server::sweepSessions() {
  sweep_.expires_after(std::chrono::seconds(60));
  sweep_.async_wait([this](error_code ec) {
    if (ec || ending) return;
    refreshToken();
    int64_t now = pc::monotonicMs();
    // The answer is ignored: the call is made for its effect on the sessions of open pages, and so
    // has to come before expire() picks those to end.
    for (ConnBase* c : pageConns)
      if (const std::string* s = c->session()) sessions.valid(*s, now);
    for (const std::string& id : sessions.expire(now)) sessionEnded(id);
    sweepSessions();
  });
}

// Gives up one connection, trying the states in the order listed and, within a state, the one
// listed longest. A connection in another state is left alone, so false means nobody could be
// spared.
bool Server::shedOne(const std::string* address) {
  for (ConnBase::State s : {ConnBase::State::Idle, ConnBase::State::First, ConnBase::State::Waiting}) {
    for (ConnBase* c : conns) {
      if (c->state == s && (!address || c->address == *address)) {
        // Returning straight after this keeps the loop from using an iterator that the shedding
        // may have made invalid.
        c->shed();
        return true;
      }
    }
  }
  return false;
}

std::string Server::apiNodes() const {
  // By node number; nodes that do not know theirs yet (waiting) last.
  std::vector<const NodeState*> list;
  for (const auto& [id, n] : nodes.nodes())
    if (n.shown) list.push_back(&n);
  std::sort(list.begin(), list.end(), [](const NodeState* a, const NodeState* b) {
    // A node without a number sorts as 1 << 30, so numbers 3, 0 and 1 come out as 1, 3, 0. Equal
    // numbers fall back to the id, which is unique, so the order stays the same between requests.
    int x = a->info.node > 0 ? a->info.node : 1 << 30, y = b->info.node > 0 ? b->info.node : 1 << 30;
    return x != y ? x < y : a->id < b->id;
  });
  std::string s = "{\"nodes\":[";
  for (const NodeState* n : list) {
    if (n != list.front()) s += ",";
    s += "{" + infoMembers(n->info) + "}";
  }
  return s + "]}\n";
}

// Prometheus text format. Nodes not yet shown are left out, and each of the others counts in
// exactly one of the two gauges.
std::string Server::metrics() const {
  size_t inCall = 0, wait = 0;
  for (const auto& [id, n] : nodes.nodes()) {
    if (!n.shown) continue;
    (waiting(n.info) ? wait : inCall)++;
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

// --- listening ----------------------------------------------------------------------------

namespace {

// Accepts one connection at a time, for either kind of socket. The pending handler holds a
// shared_ptr to the listener, so it lives as long as an accept or a pause is outstanding.
template <class Acceptor>
class Listener : public std::enable_shared_from_this<Listener<Acceptor>> {
 public:
  Listener(Server& server, Acceptor acceptor) : server_(server), acceptor_(std::move(acceptor)), pause_(server.io) {}
  // Closing the acceptor ends a pending accept with operation_aborted, and cancelling the pause
  // ends its wait with an error. Neither path calls start() again, so the loop stops.
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }
  void start() {
    acceptor_.async_accept(
        [self = this->shared_from_this()](error_code ec, typename Acceptor::protocol_type::socket s) {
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
    error_code e;
    // A Unix peer has no address; this word stands in for one and becomes the empty address
    // makeRoom() expects.
    std::string peer = "unix";
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      auto remote = s.remote_endpoint(e);
      peer = e ? "?" : remote.address().to_string();
    }
    if (server_.ending || !server_.makeRoom(peer == "unix" ? std::string() : peer)) {
      // Refused without a reply, but the listener goes on accepting: room may be there for the
      // next one.
      s.close(e);
      return start();
    }
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      s.set_option(tcp::no_delay(true), e);
      if (server_.tls) startTls(server_, std::move(s), peer);
      else startTcp(server_, std::move(s), peer);
    } else {
      startUnix(server_, std::move(s));
    }
    start();
  }

  Server& server_;
  Acceptor acceptor_;
  net::steady_timer pause_;
};

// At most five digits, so std::stoul on the result can neither throw nor overflow; the caller
// still has to check for 65535.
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
  // The last colon is the one before the port, since an IPv6 address has colons of its own:
  // "[::1]:8080" splits into "[::1]" and 8080, and the brackets come off below.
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
  // Parses numeric addresses only and never asks DNS, which is why "localhost" is replaced above.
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

// Returns the exit status 2, so that callers can print and return in one statement.
int fail(const std::string& what, const std::string& why) {
  std::cerr << "yarvex-web: " << pc::visibleText(what) << ": " << pc::visibleText(why) << std::endl;
  return 2;
}

// A Unix socket to listen on: a stale one is replaced, a live one is not.
bool unixListener(Server& server, const std::string& path, std::string* why) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = "it exists and is not a socket";
      return false;
    }
    // Only a refused connection proves that the socket file is a leftover. A connection that
    // succeeds, or fails in some other way, counts as somebody listening, and the file is kept.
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
  // bind() creates the file, so the umask in force at this moment decides its mode: 0777 without
  // 0117 is 0660. The old umask is put back right after, for files made later.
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

// `port` gets the port really bound, which differs from the one asked for when that was 0 and the
// system chose.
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

// The key file as OpenSSL will read it: refused when others may read it,
// when it cannot be read, or when it is encrypted (nobody is there to type
// a pass-phrase: the program would wait at a prompt for good).
bool keyFileOk(const std::string& path, std::string* why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The checks that follow use
  // this descriptor, so they are about the same file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *why = std::string("cannot read it: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) *why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) ok = false, *why = "not a regular file";
  else if (st.st_mode & S_IROTH) ok = false, *why = "others may read the private key (chmod o-rwx it)";
  if (ok) {
    char buf[4096];
    ssize_t n;
    while (text.size() < (1 << 20) && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    // Both PEM forms carry this word: "BEGIN ENCRYPTED PRIVATE KEY" and the older "Proc-Type:
    // 4,ENCRYPTED" header.
    if (text.find("ENCRYPTED") != std::string::npos) {
      ok = false;
      *why = "the key is encrypted; give it without a pass-phrase (openssl pkey -in KEY -out PLAIN)";
    }
  }
  ::close(fd);
  return ok;
}

// TLS 1.2 and 1.3 with the forward-secret AEAD suites only: Mozilla's
// "intermediate" profile (ECDHE with AES-GCM or ChaCha20-Poly1305; DHE
// with OpenSSL's own groups for the clients that need it).
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kCiphers13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Prints its own errors through fail(), so run() returns without printing `why` again.
bool tlsContext(Server& server, const std::string& cert, const std::string& key, std::string* why) {
  server.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  ssl::context& c = *server.tls;
  c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                ssl::context::no_compression);
  SSL_CTX* ctx = c.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // Two calls because OpenSSL keeps the TLS 1.3 suites apart from the list for 1.2 and below.
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1 || SSL_CTX_set_ciphersuites(ctx, kCiphers13) != 1) {
    fail("--tls-cert", "this OpenSSL has none of the ciphers of the profile");
    return false;
  }
  // The DHE suites need group parameters; without this, or a set of our own, they would never be
  // chosen.
  SSL_CTX_set_dh_auto(ctx, 1);
  // Never a prompt: an encrypted key that slipped past the check fails.
  c.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
  error_code ec;
  // Loaded before the key, so OpenSSL can already turn down a key that does not belong to it.
  c.use_certificate_chain_file(cert, ec);
  if (ec) {
    fail("--tls-cert " + cert, ::access(cert.c_str(), R_OK) != 0
                                   ? std::string("cannot read it: ") + std::strerror(errno)
                                   : "not a certificate chain in PEM (" + ec.message() + ")");
    return false;
  }
  if (!keyFileOk(key, why)) {
    fail("--tls-key " + key, *why);
    return false;
  }
  c.use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    fail("--tls-key " + key, "not a private key in PEM for the certificate (" + ec.message() + ")");
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    fail("--tls-key " + key, "it is not the key of the certificate");
    return false;
  }
  return true;
}

int run(Server& server, const ListenAddress& where, bool tls, const std::string& tokenFile, bool made) {
  const Settings& s = server.settings;
  std::string why;
  if (tls && !tlsContext(server, s.tlsCert, s.tlsKey, &why)) return 2;
  if (!server.nodes.watch(s.nodeDirs, &why)) {
    std::cerr << "yarvex-web: " << pc::visibleText(why) << std::endl;
    return 2;
  }
  unsigned port = 0;
  if (where.unix ? !unixListener(server, where.path, &why) : !tcpListener(server, where, &port, &why))
    return fail("--listen " + s.listen, why);
  // Set after the listener has started but still in time: no handler runs before io.run() below.
  server.port = port;
  server.scheme = where.unix ? "" : tls ? "https" : "http";
  server.sweepSessions();

  if (made) std::cerr << "yarvex-web: a new token in " << tokenFile << std::endl;
  if (where.unix) {
    std::cout << "yarvex-web: unix:" << where.path << " (the token is in " << tokenFile << ")" << std::endl;
  } else {
    std::string host = where.address.find(':') != std::string::npos ? "[" + where.address + "]" : where.address;
    std::cout << "yarvex-web: " << (tls ? "https" : "http") << "://" << host << ":" << port
              << "/?token=" << server.tokenForAddress() << std::endl;
  }
  net::signal_set stop(server.io, SIGINT, SIGTERM);
  // Only stops the loop. The closing down is left to serve(), after run() has returned.
  stop.async_wait([&](error_code, int) { server.io.stop(); });
  server.io.run();
  return 0;
}

}  // namespace

int serve(const Settings& s) {
  ListenAddress where;
  std::string why;
  if (!parseListen(s.listen, &where, &why)) return fail("--listen " + s.listen, why);
  // Either option asks for TLS, so that giving just one is reported and not quietly served as
  // plain HTTP.
  bool tls = !s.tlsCert.empty() || !s.tlsKey.empty();
  if (tls && (s.tlsCert.empty() || s.tlsKey.empty())) return fail("--tls-cert and --tls-key", "give both");
  if (tls && where.unix) return fail("--listen " + s.listen, "TLS is for a TCP address (the proxy in front does it)");
  // A Unix socket passes here, since parseListen() marks it as loopback.
  if (!where.loopback && !tls)
    return fail("--listen " + s.listen, "an address beyond loopback needs TLS (--tls-cert FILE --tls-key FILE)");
  if (s.nodeDirs.empty()) return fail("--nodes", "at least one directory of nodes' sockets is needed");
  std::string tokenFile = s.tokenFile.empty() ? defaultTokenFile() : s.tokenFile;
  std::string token;
  bool made = false;
  // Comes after the checks of the settings because it may make the file: a mistyped option leaves
  // no new token behind.
  if (!loadToken(tokenFile, &token, &made, &why)) return fail("--token-file " + tokenFile, why);

  ::signal(SIGPIPE, SIG_IGN);
  // A descriptor per node and per connection: up to kMaxNodes nodes (and
  // their key links) and kMaxConnections browsers need more than the usual
  // soft limit of 1,024; taken up to the hard limit.
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  net::io_context io(1);
  auto server = std::make_unique<Server>(io, s, token);
  server->followTokenFile(tokenFile);
  int status = run(*server, where, tls, tokenFile, made);
  // In order: every connection and node closed, their handlers run out
  // (each holds its connection, which names the server), then the server.
  // The wait is bounded: a handler still queued after it finds the server
  // gone and leaves it be.
  server->shutdown();
  // A stopped io_context runs nothing more until it is restarted, and the handlers cancelled by
  // shutdown() still have to run.
  io.restart();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server->idle() && io.run_one_until(until) > 0) {}
  io.poll();
  // Must come before `io` is destroyed, as the server's timers belong to it. Connections still
  // held by queued handlers go later, with `io`, and find listedAt empty.
  server.reset();
  // Only after a run that got as far as listening. On failure the path may be another program's
  // live socket, or not a socket at all.
  if (where.unix && status == 0) ::unlink(where.path.c_str());
  return status;
}

}  // namespace web

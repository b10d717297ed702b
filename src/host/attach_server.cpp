#include "host/attach_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "host/local_socket.h"
#include "host/sysop_log.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/wait.h"

namespace host {

// --- several consoles as one ---------------------------------------------------

void ConsoleSet::present(pc::TextScreen& screen) {
  for (pc::ConsoleDevice* c : members_) c->present(screen);
  screen.takeDamage();
  screen.takeCursorMoved();
}

void ConsoleSet::pollKeys(pc::Keyboard& keyboard) {
  for (pc::ConsoleDevice* c : members_) c->pollKeys(keyboard);
}

void ConsoleSet::addPollFds(std::vector<pollfd>& fds) {
  for (pc::ConsoleDevice* c : members_) c->addPollFds(fds);
}

int ConsoleSet::nextDeadlineMs() {
  int ms = -1;
  for (pc::ConsoleDevice* c : members_) {
    int t = c->nextDeadlineMs();
    if (t >= 0 && (ms < 0 || t < ms)) ms = t;
  }
  return ms;
}

void ConsoleSet::notePolled(bool anyEvent) {
  for (pc::ConsoleDevice* c : members_) c->notePolled(anyEvent);
}

void ConsoleSet::addChildPollFds(std::vector<pollfd>& fds) {
  for (pc::ConsoleDevice* c : members_) c->addChildPollFds(fds);
}

void ConsoleSet::serviceWhileChildRuns(pc::TextScreen& screen) {
  for (pc::ConsoleDevice* c : members_) c->serviceWhileChildRuns(screen);
}

void ConsoleSet::suspend() {
  for (pc::ConsoleDevice* c : members_) c->suspend();
}

void ConsoleSet::resume() {
  for (pc::ConsoleDevice* c : members_) c->resume();
}

bool ConsoleSet::interactive() const {
  for (pc::ConsoleDevice* c : members_)
    if (c->interactive()) return true;
  return false;
}

// --- the server ----------------------------------------------------------------

namespace {

constexpr int kLookMs = 1000;  // how long a node on the path may take to answer

// Whether a node listens on PATH: 1 yes, 0 no (nothing there, or a stale
// socket), -1 something else is there (`why` says what). A node that does
// not take the connection in time (stopped, or overrun) is still there.
int listening(const std::string& path, std::string* why) {
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link at the path counts as something that is not
  // a socket and is left in place.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISSOCK(st.st_mode)) {
    *why = "it exists and is not a socket";
    return -1;
  }
  bool refused = false;
  int fd = connectLocal(path, kLookMs, why, &refused);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  // A 0 lets listen() unlink the file and bind in its place, so it is given only when the
  // connection was actively refused; other failures keep the file.
  if (refused) return 0;
  *why = "a node is there and " + *why;
  return -1;
}

}  // namespace

// One connection, which owns its descriptor. `drop` only marks it, so the loops over clients_ and
// the references held by readFrom() and handle() stay valid until dropFinished() erases it.
struct AttachServer::Client {
  int fd = -1;
  std::string in, out;
  bool greeted = false;    // its first message (HELLO) came
  bool attached = false;   // watching the screen (not a query)
  bool watchOnly = false;  // never given the keys (HELLO in watch mode)
  bool keys = false;       // its keys reach the node
  // The value last sent, 0 or 1; -1 equals neither, so the first sync() after attaching sends
  // kReadOnly.
  int readOnlySent = -1;
  bool screenSent = false;
  bool infoSent = false;
  bool closeWhenSent = false;
  bool drop = false;
  int64_t greetBy = 0;                        // a client still silent then is dropped
  std::string why = "closed the connection";  // for the log, when it is dropped
  // The screen as last queued for this client; the next kRows is the difference from it.
  attach::Grid shown;
  attach::Info info;
  void leave(const char* reason) {
    // The first reason stands: a later failure on a client already marked does not replace it in
    // the log.
    if (!drop) why = reason;
    drop = true;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

AttachServer::AttachServer(const pc::TextScreen& screen) : screen_(screen) {}

AttachServer::~AttachServer() {
  clients_.clear();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    unlinkOurs();
  }
}

// Where the socket of PATH goes (PATH itself, or pid<N>.sock in a
// directory, `dir` then set), and whether it can go there: false with the
// reason when the name is too long or a node already listens there.
bool AttachServer::place(const std::string& path, pid_t pid, std::string* target, std::string* dir, sockaddr_un* addr,
                         std::string* why) {
  struct stat st {};
  *target = path;
  dir->clear();
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *dir = path;
    while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
    *target = *dir + "/pid" + std::to_string(pid) + ".sock";
  }
  if (!localAddress(*target, addr)) {
    *why = "the path is too long for a Unix socket (" + std::to_string(target->size()) + " bytes, at most " +
           std::to_string(sizeof addr->sun_path - 1) + ")";
    return false;
  }
  int live = listening(*target, why);
  if (live < 0) return false;
  if (live > 0) {
    *why = "a node is already listening there";
    return false;
  }
  return true;
}

bool AttachServer::canListen(const std::string& path, std::string* why) {
  std::string target, dir;
  sockaddr_un addr;
  // The name measured with the widest process id the node may have.
  if (!place(path, kWidestPid, &target, &dir, &addr, why)) return false;
  return canCreate(target, why);  // what bind() would find
}

bool AttachServer::listen(const std::string& path, std::string* why) {
  std::string target;
  sockaddr_un addr;
  if (!place(path, ::getpid(), &target, &dir_, &addr, why)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  ::unlink(target.c_str());  // a stale socket
  mode_t old = ::umask(0077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  if (r != 0 || ::chmod(target.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    if (r == 0) {
      err = errno;
      ::unlink(target.c_str());
    }
    ::close(fd);
    *why = std::strerror(err);
    return false;
  }
  listenFd_ = fd;
  path_ = target;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) owned_ = {st.st_dev, st.st_ino};
  return true;
}

// The socket file is still this node's own (no other node's socket has taken
// its name since): only then is it removed.
bool AttachServer::stillOurs(const std::string& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == owned_.first && st.st_ino == owned_.second;
}

void AttachServer::unlinkOurs() {
  if (stillOurs(path_)) ::unlink(path_.c_str());
}

void AttachServer::followNodeNumber(const attach::Info& now) {
  if (dir_.empty() || now.node <= 0) return;
  std::string target = dir_ + "/node" + std::to_string(now.node) + ".sock";
  dir_.clear();
  std::string why;
  sockaddr_un addr;
  // A node already there keeps its name; so does this one, by process id.
  struct stat before {};
  bool there = ::lstat(target.c_str(), &before) == 0;
  if (!localAddress(target, &addr) || listening(target, &why) != 0) return;
  // A stale socket (its node gone) is taken away, if it is still the one
  // found stale; the rename then never replaces a file. Of two nodes of one
  // number that start together, one takes the name and the other keeps its
  // process id's: neither socket is lost.
  struct stat after {};
  if (there && ::lstat(target.c_str(), &after) == 0 && after.st_ino == before.st_ino && after.st_dev == before.st_dev)
    ::unlink(target.c_str());
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    path_ = target;
  } else if (errno == EINVAL && ::link(path_.c_str(), target.c_str()) == 0) {
    // A file system without RENAME_NOREPLACE: a link fails just as surely
    // when the name is taken.
    ::unlink(path_.c_str());
    path_ = target;
  }
}

void AttachServer::accept() {
  if (pc::monotonicMs() < acceptPausedUntil_) return;
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the connection stays queued and the socket stays
      // readable; it is looked at again in a while, not at every wake.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptPausedUntil_ = pc::monotonicMs() + kAcceptPauseMs;
        // One log line per shortage: acceptPaused_ stays set through repeated failures until a
        // connection is taken again.
        if (onEvent && !acceptPaused_) onEvent("attach: no descriptor left to take a sysop's connection");
        acceptPaused_ = true;
      }
      return;
    }
    acceptPaused_ = false;
    bool allowed = peerAllowed(fd);
    // The count includes clients that have not greeted yet and queries, not just attached sysops.
    if (!allowed || clients_.size() >= kMaxClients) {
      // A refused peer gets no Client, so its message has one non-blocking try and the descriptor
      // is closed here.
      std::string msg;
      attach::put(msg, attach::kRefused,
                  allowed ? "too many sysops are attached to this node"
                          : "this node takes a sysop's screen only from its own user or root");
      (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (onEvent)
        onEvent(allowed ? "attach refused: too many attached"
                        : "attach refused: a peer of uid " + std::to_string(int(peerUid(fd))));
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->greetBy = pc::monotonicMs() + kGreetMs;
    clients_.push_back(std::move(c));
  }
}

void AttachServer::readFrom(Client& c) {
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (n <= 0) {
      c.leave("closed the connection");
      return;
    }
    c.in.append(buf, size_t(n));
    bool ok = true;
    // One read may bring several messages or part of one; an incomplete message waits in c.in for
    // the next read.
    while (auto m = attach::take(c.in, attach::kMaxFromClient, &ok)) {
      handle(c, *m);
      if (c.drop) return;
    }
    if (!ok) {
      c.leave("sent a message too long");
      return;
    }
  }
}

void AttachServer::handle(Client& c, const attach::Message& m) {
  if (!c.greeted) {
    if (m.type != attach::kHello || m.payload.size() != 1 || uint8_t(m.payload[0]) > attach::kWatchMode) {
      c.leave("did not greet the node");
      return;
    }
    c.greeted = true;
    if (uint8_t(m.payload[0]) == attach::kQueryMode) {
      attach::put(c.out, attach::kInfo, attach::encodeInfo(info ? info() : attach::Info{}));
      // A query is answered once and never attached, so sync() sends it no screen; it goes when
      // the answer has left `out`.
      c.closeWhenSent = true;
    } else {
      c.attached = true;
      c.watchOnly = uint8_t(m.payload[0]) == attach::kWatchMode;
      // Keys are settled before the event, whose text depends on c.keys.
      handKeys();
      if (onEvent)
        onEvent(std::string("attach: a sysop attached, ") + (c.keys        ? "with the keys"
                                                             : c.watchOnly ? "watching only"
                                                                           : "watching"));
    }
    return;
  }
  if (c.closeWhenSent) return;  // nothing a client sends after DETACH counts
  if (m.type == attach::kDetach && m.payload.empty()) {
    c.closeWhenSent = true;
    c.why = "detached";
  } else if (m.type == attach::kKey && m.payload.size() == 3 && c.attached) {
    if (!c.keys) return;  // a watcher's keys go nowhere
    // The low byte comes first: 0x0D then 0x1C gives 0x1C0D. The uint8_t casts keep a negative
    // char from spreading its sign into the word.
    uint16_t word = uint16_t(uint8_t(m.payload[0]) | uint8_t(m.payload[1]) << 8);
    if (word == pc::key::kF5) {
      attach::put(c.out, attach::kNotice, "F5 is not available from an attached screen");
      return;
    }
    keys_.press(word, uint8_t(m.payload[2]));
  } else {
    // A second HELLO, a key message of the wrong size and an unknown type all end here and cost
    // the client its connection.
    c.leave("sent a message out of place");
  }
}

// A holder still in place keeps the keys; otherwise they go to the first eligible client in order
// of arrival. A holder that has sent DETACH no longer counts.
void AttachServer::handKeys() {
  for (auto& c : clients_)
    if (c->keys && !c->drop && !c->closeWhenSent) return;
  for (auto& c : clients_) {
    if (c->attached && !c->watchOnly && !c->drop && !c->closeWhenSent) {
      c->keys = true;
      return;
    }
  }
}

void AttachServer::sync() {
  attach::Info now = info ? info() : attach::Info{};
  followNodeNumber(now);
  bool any = false;
  for (auto& c : clients_) any = any || (c->attached && !c->drop);
  if (any) {
    // One capture serves all clients in this pass, and each is compared with its own `shown`.
    attach::Grid grid;
    attach::capture(screen_, &grid);
    for (auto& c : clients_) {
      if (!c->attached || c->drop || c->closeWhenSent) continue;
      if (c->readOnlySent != (c->keys ? 0 : 1)) {
        c->readOnlySent = c->keys ? 0 : 1;
        attach::put(c->out, attach::kReadOnly, std::string(1, char(c->readOnlySent)));
      }
      if (!c->screenSent) {
        attach::put(c->out, attach::kScreen, attach::encodeScreen(grid));
        c->screenSent = true;
      } else {
        std::string rows = attach::encodeRows(c->shown, grid);
        if (!rows.empty()) attach::put(c->out, attach::kRows, rows);
      }
      // Updated on queueing, not on delivery: the stream keeps its order, so the client reaches
      // this state before it reads any later difference.
      c->shown = grid;
      // infoSent is needed because real information may equal the default Info, which would then
      // never be sent.
      if (!c->infoSent || !(c->info == now)) {
        attach::put(c->out, attach::kInfo, attach::encodeInfo(now));
        c->info = now;
        c->infoSent = true;
      }
    }
  }
  for (auto& c : clients_) {
    if (!c->drop && !c->out.empty()) writeTo(*c);
    // Measured after the write, so only what the socket would not take counts against the limit.
    if (c->out.size() > kMaxOutgoing) c->leave("stopped reading");
    // Set directly instead of through leave(), so that "detached" stays as the reason.
    if (c->closeWhenSent && c->out.empty()) c->drop = true;
  }
}

void AttachServer::writeTo(Client& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The rest stays in `out`, and addPollFds() then asks for POLLOUT.
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      c.leave("could not be written to");
      return;
    }
    c.out.erase(0, size_t(n));
  }
}

void AttachServer::dropFinished() {
  size_t before = clients_.size();
  for (auto& c : clients_) {
    if (!c->drop || !onEvent) continue;
    // A client that closes without greeting is not logged, since listening() in another node
    // probes the socket in just that way.
    if (c->attached) onEvent("attach: a sysop left (" + c->why + ")");
    else if (!c->greeted && c->why != "closed the connection") onEvent("attach: a client dropped (" + c->why + ")");
  }
  std::erase_if(clients_, [](const std::unique_ptr<Client>& c) { return c->drop; });
  if (clients_.size() != before) {
    // The one that left may have held the keys; the sync() after this tells the new holder with
    // kReadOnly 0.
    handKeys();
    sync();
  }
}

bool AttachServer::serviceClients() {
  if (listenFd_ < 0) return false;
  if (clients_.empty()) {
    // Nobody attached: the machine's own poll() said whether anyone called;
    // otherwise (the door at work) one look at the socket, nothing more.
    bool known = quietKnown_;
    // The answer is used up here: a later call without a fresh poll() has to look at the socket
    // itself.
    quietKnown_ = false;
    pollfd p{listenFd_, POLLIN, 0};
    if (known || pc::monotonicMs() < acceptPausedUntil_ || ::poll(&p, 1, 0) <= 0) {
      if (!dir_.empty() && info) followNodeNumber(info());
      return false;
    }
  }
  accept();
  int64_t now = pc::monotonicMs();
  for (auto& c : clients_) {
    if (!c->drop) readFrom(*c);
    // Reading comes first, so a HELLO already waiting at the deadline still counts.
    if (!c->drop && !c->greeted && now >= c->greetBy) c->leave("did not greet in time");
  }
  dropFinished();
  sync();
  // The second pass removes clients that sync() finished with: answered queries, detached ones and
  // those that failed on writing.
  dropFinished();
  return true;
}

void AttachServer::notePolled(bool anyEvent) { quietKnown_ = !anyEvent; }

void AttachServer::pollKeys(pc::Keyboard& keyboard) {
  serviceClients();
  keys_.deliver(keyboard, onKey);  // held while a child ran, too
}

void AttachServer::serviceWhileChildRuns(pc::TextScreen& /*screen*/) { serviceClients(); }

void AttachServer::present(pc::TextScreen& /*screen*/) {
  if (listenFd_ < 0 || clients_.empty()) return;
  sync();
  dropFinished();
}

int AttachServer::nextDeadlineMs() {
  int64_t now = pc::monotonicMs(), next = -1;
  if (acceptPausedUntil_ > now) next = acceptPausedUntil_;
  for (auto& c : clients_)
    if (!c->greeted && !c->drop && (next < 0 || c->greetBy < next)) next = c->greetBy;
  return next < 0 ? -1 : int(next > now ? next - now : 0);
}

void AttachServer::addPollFds(std::vector<pollfd>& fds) {
  if (listenFd_ < 0) return;
  // During the pause the socket is left out, or the queued connection would end every poll() at
  // once.
  if (pc::monotonicMs() >= acceptPausedUntil_) fds.push_back(pollfd{listenFd_, POLLIN, 0});
  // POLLOUT is asked for only with output waiting, because an idle socket is nearly always
  // writable and would keep waking the loop.
  for (auto& c : clients_) fds.push_back(pollfd{c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
}

void AttachServer::end(const std::string& how, int timeoutMs) {
  if (listenFd_ < 0) return;
  sync();
  for (auto& c : clients_)
    if (c->attached && !c->drop && !c->closeWhenSent) attach::put(c->out, attach::kEnded, how);
  int64_t until = pc::monotonicMs() + timeoutMs;
  for (;;) {
    std::vector<pollfd> fds;
    for (auto& c : clients_) {
      if (!c->drop && !c->out.empty()) writeTo(*c);
      if (!c->drop && !c->out.empty()) fds.push_back(pollfd{c->fd, POLLOUT, 0});
    }
    int64_t left = until - pc::monotonicMs();
    if (fds.empty() || left <= 0) break;
    pc::sleepOn(fds, int(left));
  }
  clients_.clear();
  ::close(listenFd_);
  listenFd_ = -1;
  unlinkOurs();
}

}  // namespace host

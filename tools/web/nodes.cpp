/*
 * Finds node sockets in the given directories, keeps a watch connection to each, and passes what
 * the nodes say to the viewers. scan runs after directory events, on a timer and after a link
 * ends; tryLink then opens a WatchLink, which fills its entry in shown_ and reports back by id.
 * Viewers of a node queue in holders_, and the first in the queue types through the node's KeyLink
 * in keys_. The state is shared by the handlers of one io_context without locks, so no two of them
 * may run at the same time.
 */
#include "nodes.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "host/local_socket.h"
#include "message.h"
#include "pc/cp437.h"
#include "pc/machine.h"

namespace web {

using boost::system::error_code;
using UnixSocket = net::local::stream_protocol::socket;

// One attach connection to a node: connected without blocking (a Unix
// socket's connect says EAGAIN while the node's backlog is full: tried
// again on a timer until kConnectMs), only to the sysop's own nodes, HELLO
// in its mode, then messages in and a few bytes out.
class AttachConn : public std::enable_shared_from_this<AttachConn> {
 public:
  AttachConn(net::io_context& io, std::string path, uint8_t mode)
      : path_(std::move(path)), mode_(mode), socket_(io), timer_(io) {}
  virtual ~AttachConn() = default;
  // The object must already be held by a shared_ptr, since the handlers keep it alive through
  // shared_from_this. It may end before start returns, with onClosed called from inside.
  void start() {
    untilMs_ = pc::monotonicMs() + Nodes::kConnectMs;
    connect();
  }
  // Closes without a word to the subclass; end() is the way that reports through onClosed. Both do
  // nothing the second time.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }
  // Bytes to the node; past kMaxOut waiting (a node that stopped reading),
  // more are dropped.
  void send(const std::string& bytes) {
    // Drops the bytes as a whole, so a message is never cut in the middle. Bytes already being
    // written do not count towards the limit.
    if (closed_ || out_.size() + bytes.size() > kMaxOut) return;
    out_ += bytes;
    if (connected_) flush();
  }
  // Says goodbye and closes once everything is written. If the connection is still being made,
  // DETACH waits in out_ behind HELLO. onClosed is not called after a clean goodbye.
  void detach() {
    std::string out;
    attach::put(out, attach::kDetach);
    send(out);
    closeWhenSent_ = true;
    if (connected_ && !writing_) close();
  }
  const std::string& path() const { return path_; }
  bool closed() const { return closed_; }

 protected:
  // A whole message from the node; false ends the connection.
  virtual bool onMessage(const attach::Message& m) = 0;
  // The connection is over (once): why, and whether it never got going
  // because nothing listens there (a stale socket).
  virtual void onClosed(const std::string& why, bool refused) = 0;
  virtual void onConnected() {}
  void end(const std::string& why, bool refused = false) {
    if (closed_) return;
    close();
    onClosed(why, refused);
  }
  // One timer for two uses: connect() retries with it, so a subclass may set it only from
  // onConnected on.
  net::steady_timer& timer() { return timer_; }
  static constexpr size_t kMaxOut = 16384;

 private:
  void connect();
  void connected();
  void read();
  void flush();

  std::string path_;
  uint8_t mode_;
  UnixSocket socket_;
  net::steady_timer timer_;
  int64_t untilMs_ = 0;
  bool connected_ = false, writing_ = false, closed_ = false, closeWhenSent_ = false;
  // in_ holds received bytes not yet a whole message, out_ what waits to be sent, writing_buf_
  // what a running write reads from.
  std::string in_, out_, writing_buf_;
  std::array<char, 16384> buf_{};
};

void AttachConn::connect() {
  if (closed_) return;
  sockaddr_un addr;
  if (!host::localAddress(path_, &addr)) return end("the path is too long for a Unix socket");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return end(std::string("cannot make a socket: ") + std::strerror(errno));
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept at once, because the close calls below may change errno.
  int err = r == 0 ? 0 : errno;
  if (err == EAGAIN || err == EINTR) {
    ::close(fd);
    if (pc::monotonicMs() >= untilMs_) return end("it does not take connections (the node is stopped or overrun)");
    // Each try makes a new socket 20 ms after the last one failed, until start()'s deadline has
    // passed.
    timer_.expires_after(std::chrono::milliseconds(20));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->connect();
    });
    return;
  }
  if (err != 0) {
    ::close(fd);
    // Nobody listening or no such file counts as refused, which linkEnded tries again sooner than
    // other failures.
    return end(std::strerror(err), err == ECONNREFUSED || err == ENOENT);
  }
  // In a directory others may write to, a socket of the right name may be
  // anybody's: only the sysop's own nodes (or root's) are shown.
  if (!host::peerIsSysop(fd)) {
    // Put together before the close, as the uid is read from the open connection.
    std::string why = "not a node of yours (uid " + std::to_string(int(host::peerUid(fd))) + ")";
    ::close(fd);
    return end(why);
  }
  error_code ec;
  // From here on socket_ owns fd; only if assign fails must it be closed by hand.
  socket_.assign(net::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return end(ec.message());
  }
  connected();
}

void AttachConn::connected() {
  connected_ = true;
  std::string hello;
  attach::put(hello, attach::kHello, std::string(1, char(mode_)));
  // send() may have queued bytes before the connection stood, and HELLO has to go ahead of them.
  out_.insert(0, hello);
  onConnected();
  flush();
  read();
}

// One read at a time, as buf_ is shared. The handler holds self, so the object lives at least
// until the read is over.
void AttachConn::read() {
  socket_.async_read_some(net::buffer(buf_), [self = shared_from_this()](error_code ec, size_t n) {
    if (self->closed_) return;
    if (ec) return self->end(ec == net::error::eof ? "the connection to it was lost" : ec.message());
    self->in_.append(self->buf_.data(), n);
    bool ok = true;
    // One read may bring several messages or part of one; the rest stays in in_ for the next.
    while (auto m = attach::take(self->in_, attach::kMaxFromNode, &ok)) {
      // An onMessage that returns false has already called end, so here the reading just stops. It
      // may also have closed the connection and returned true.
      if (!self->onMessage(*m) || self->closed_) return;
    }
    if (!ok) return self->end("it does not answer as a node");
    self->read();
  });
}

// One write at a time: what send() adds meanwhile gathers in out_ and goes with the next round
// from the handler.
void AttachConn::flush() {
  if (writing_ || out_.empty() || closed_) return;
  writing_ = true;
  // Swapped so that send() can append to out_ without moving the bytes async_write is reading. The
  // clear then removes the old bytes that came back with the swap.
  writing_buf_.swap(out_);
  out_.clear();
  net::async_write(socket_, net::buffer(writing_buf_), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) return self->end(ec.message());
    if (self->closeWhenSent_ && self->out_.empty()) return self->close();
    self->flush();
  });
}

// The connection that shows a node: watch mode, its screen and INFO kept.
class WatchLink : public AttachConn {
 public:
  WatchLink(Nodes& nodes, net::io_context& io, std::string path, FileId file, uint32_t id)
      : AttachConn(io, std::move(path), attach::kWatchMode), nodes_(nodes), file_(file), id_(id) {}
  uint32_t id() const { return id_; }
  void setPath(const std::string& p) { state().path = p; }

 protected:
  void onConnected() override {
    // The node answers within kAnswerMs or is taken as not answering.
    timer().expires_after(std::chrono::milliseconds(Nodes::kAnswerMs));
    // end() does nothing on a closed link, so a timer that fires late is harmless. Once ready_ is
    // set the wait has no effect.
    timer().async_wait([self = shared_from_this(), this](error_code ec) {
      if (!ec && !ready_) end("it does not answer as a node");
    });
  }
  bool onMessage(const attach::Message& m) override {
    NodeState& s = state();
    switch (m.type) {
      case attach::kScreen:
      case attach::kRows: {
        // Copied so that the rows can be compared after apply(). Only rows whose cells differ get
        // a new version: a message that repeats row 3 unchanged leaves rowVersion[3] alone.
        attach::Grid before = s.grid;
        if (!attach::apply(m.type, m.payload, &s.grid)) {
          end("it sent a screen that is not one");
          return false;
        }
        for (int r = 0; r < pc::kRows; ++r) {
          auto at = before.cells.begin() + r * pc::kColumns;
          if (!std::equal(at, at + pc::kColumns, s.grid.cells.begin() + r * pc::kColumns)) ++s.rowVersion[size_t(r)];
        }
      }
        gotScreen_ = true;
        if (ready_) nodes_.linkScreen(id_);
        break;
      case attach::kInfo:
      case attach::kInfoFixed: {
        attach::Info info;
        if (!attach::decodeInfo(m.type, m.payload, &info)) {
          end("it does not answer as a node");
          return false;
        }
        // A repeated INFO that says nothing new is not passed to the viewers.
        bool changed = !(info == s.info);
        s.info = info;
        gotInfo_ = true;
        if (ready_ && changed) nodes_.linkInfo(id_);
        break;
      }
      case attach::kEnded:
        // Must not be empty: onClosed tells linkEnded that the node ended by itself from ended_
        // having text.
        ended_ = m.payload.empty() ? "it gave no reason" : m.payload;
        end(ended_);
        return false;
      case attach::kRefused: end(m.payload.empty() ? "it refused" : m.payload); return false;
      default: break;  // READONLY (always 1), NOTICE, and kinds for newer clients
    }
    // Screen and INFO may come in either order; viewers hear of the node only when both are there.
    // ready_ is set first, so later messages report as changes.
    if (!ready_ && gotScreen_ && gotInfo_) {
      ready_ = true;
      timer().cancel();
      nodes_.linkReady(id_);
    }
    return true;
  }
  void onClosed(const std::string& why, bool refused) override {
    nodes_.linkEnded(file_, id_, why, ready_, !ended_.empty(), refused);
  }

 private:
  // The entry is made by tryLink before the link starts and erased in linkEnded, so it exists as
  // long as the link is open.
  NodeState& state() { return nodes_.shown_[id_]; }
  Nodes& nodes_;
  FileId file_;
  uint32_t id_;
  bool gotScreen_ = false, gotInfo_ = false, ready_ = false;
  std::string ended_;
};

// The connection that types: attach mode, opened while a page holds this
// program's keys to the node. The node gives it the keys when no other
// sysop has them (READONLY 0); its screens are read and let go.
class KeyLink : public AttachConn {
 public:
  KeyLink(Nodes& nodes, net::io_context& io, std::string path, uint32_t id)
      : AttachConn(io, std::move(path), attach::kAttachMode), nodes_(nodes), id_(id) {}
  int readOnly = -1;  // what the node last said: -1 nothing yet
  std::string why;    // when it has no keys

 protected:
  bool onMessage(const attach::Message& m) override {
    if (m.type == attach::kReadOnly && !m.payload.empty()) {
      // 0 means this link has the keys; any other byte means it may only look.
      readOnly = m.payload[0] != 0;
      why = readOnly ? "read-only: another sysop has the keys" : "";
      nodes_.keysChanged(id_);
    } else if (m.type == attach::kNotice) {
      nodes_.keyNotice(id_, m.payload);
    } else if (m.type == attach::kRefused) {
      end(m.payload);
      return false;
    }
    return true;
  }
  void onClosed(const std::string& reason, bool /*refused*/) override {
    // The ended link stays in keys_ with its reason, so viewers are told why and key() refuses. It
    // is opened again only after the node's last viewer has left.
    readOnly = 1;
    why = "no keys: " + reason;
    nodes_.keysChanged(id_);
  }

 private:
  Nodes& nodes_;
  uint32_t id_;
};

// --- the directories ----------------------------------------------------------------

Nodes::~Nodes() { closeAll(); }

// close() reports nothing, so no linkEnded runs and changes these maps during the loops. Handlers
// still to come find their link closed or their wait cancelled.
void Nodes::closeAll() {
  for (auto& [file, k] : known_)
    if (k.link) k.link->close();
  for (auto& [id, k] : keys_) k->close();
  keys_.clear();
  holders_.clear();
  viewers_.clear();
  rescan_.cancel();
  settle_.cancel();
  if (inotify_) {
    boost::system::error_code ignored;
    inotify_->close(ignored);
  }
  dirs_.clear();
}

bool Nodes::watch(const std::vector<std::string>& dirs, std::string* why) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    *why = std::string("inotify: ") + std::strerror(errno);
    return false;
  }
  inotify_ = std::make_unique<net::posix::stream_descriptor>(io_, fd);
  // Trailing slashes go, so the paths scan builds have just one; "/" itself is kept.
  for (std::string d : dirs) {
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *why = "--nodes " + d + ": not a directory";
      return false;
    }
    // Creation, renaming into the directory and changed attributes can each make a socket usable.
    // Deletion is not asked for: a node that goes shows by its link ending.
    int wd = ::inotify_add_watch(fd, d.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
    if (wd < 0) {
      *why = "--nodes " + d + ": " + std::strerror(errno);
      return false;
    }
    dirs_.push_back(Dir{d, wd});
  }
  // The watches stand before the first scan, so a socket made in between still causes an event.
  readEvents();
  scan();
  return true;
}

void Nodes::readEvents() {
  inotify_->async_read_some(net::buffer(events_), [this](error_code ec, size_t) {
    if (ec) return;  // the program is ending
    scanSoon(20);    // what the events name does not matter: the directories are read again
    readEvents();
  });
}

// A burst of events makes one scan: while one is pending, further calls are ignored, even if they
// ask for a shorter wait.
void Nodes::scanSoon(int ms) {
  if (settling_) return;
  settling_ = true;
  settle_.expires_after(std::chrono::milliseconds(ms));
  settle_.async_wait([this](error_code ec) {
    settling_ = false;
    if (!ec) scan();
  });
}

// Reads all the directories, opens links that are due, forgets sockets that are gone and sets the
// timer for the next round.
void Nodes::scan() {
  int64_t now = pc::monotonicMs();
  int64_t soonest = -1;
  for (const Dir& d : dirs_) {
    DIR* dir = ::opendir(d.path.c_str());
    if (!dir) continue;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() < 6 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
      std::string path = d.path + "/" + name;
      struct stat st {};
      // lstat does not follow symbolic links, so a link to a socket is passed over.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      // Device and inode name the socket itself, so a rename keeps its link, and a directory given
      // twice does not give two.
      FileId file{uint64_t(st.st_dev), uint64_t(st.st_ino)};
      auto it = known_.find(file);
      if (it == known_.end()) {
        // Goes on instead of stopping, since nodes already known may still come later in the
        // directory.
        if (known_.size() >= kMaxNodes) continue;
        it = known_.emplace(file, Known{path, nullptr, 0, 0}).first;
      }
      Known& k = it->second;
      if (k.path != path) {  // renamed (pid<PID>.sock to node<N>.sock): the same node
        k.path = path;
        if (auto* w = dynamic_cast<WatchLink*>(k.link.get())) w->setPath(path);
      }
      if (k.link) continue;
      // Not due yet; the earliest of these times decides when the next scan comes.
      if (k.retryAtMs > now) {
        if (soonest < 0 || k.retryAtMs < soonest) soonest = k.retryAtMs;
        continue;
      }
      tryLink(file, k);
    }
    ::closedir(dir);
  }
  // Sockets gone from the directories are forgotten once no link holds them.
  std::erase_if(known_, [](const auto& entry) {
    struct stat st {};
    return !entry.second.link && (::lstat(entry.second.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode));
  });
  int next = kRescanMs;
  // A link due in 250 ms, if that is under kRescanMs, gives a wait of 251: the extra one makes
  // sure its time has come.
  if (soonest >= 0 && soonest - now < next) next = int(soonest - now) + 1;
  // Setting the time cancels a wait still pending, so only one rescan is ever ahead, however scan
  // was called.
  rescan_.expires_after(std::chrono::milliseconds(next));
  rescan_.async_wait([this](error_code ec) {
    if (!ec) scan();
  });
}

void Nodes::tryLink(const FileId& file, Known& k) {
  // Each attempt gets a new id, so what a viewer says about an older link cannot reach a newer
  // one.
  uint32_t id = nextId_++;
  NodeState& s = shown_[id];
  s.id = id;
  s.path = k.path;
  auto link = std::make_shared<WatchLink>(*this, io_, k.path, file, id);
  // Stored before start(), which may fail at once and call linkEnded; that resets k.link, and the
  // local pointer keeps the object alive until start() returns.
  k.link = link;
  link->start();
}

void Nodes::problem(const std::string& path, const std::string& why) {
  std::string& said = said_[path];
  // The same failure comes back at each retry and is told once per path. linkReady forgets it, so
  // a failure after a good connection is told anew.
  if (said == why) return;
  said = why;
  problems.push_back(path + ": " + why);
  if (problems.size() > 64) problems.erase(problems.begin());
  std::cerr << "yarvex-web: " << pc::visibleText(path) << ": " << pc::visibleText(why) << std::endl;
}

// --- what the links report ------------------------------------------------------------

const NodeState* Nodes::find(uint32_t id) const {
  auto it = shown_.find(id);
  // An entry exists from the first attempt on but is hidden until linkReady sets shown.
  return it == shown_.end() || !it->second.shown ? nullptr : &it->second;
}

void Nodes::linkReady(uint32_t id) {
  NodeState& s = shown_[id];
  s.shown = true;
  said_.erase(s.path);
  // The loop walks viewers_ itself, so a viewer must not add or remove viewers from these calls.
  for (Viewer* v : viewers_) v->nodeShown(s);
  for (Viewer* v : viewers_) v->screenChanged(id);
}

void Nodes::linkInfo(uint32_t id) {
  for (Viewer* v : viewers_) v->nodeShown(shown_[id]);
}

void Nodes::linkScreen(uint32_t id) {
  for (Viewer* v : viewers_) v->screenChanged(id);
}

void Nodes::linkEnded(const FileId& file, uint32_t id, const std::string& how, bool shown, bool ended, bool refused) {
  auto it = known_.find(file);
  if (it != known_.end()) {
    Known& k = it->second;
    // The link is still running its own code here; the handler or tryLink holds it until that
    // returns.
    k.link.reset();
    int64_t now = pc::monotonicMs();
    // The waits after refusals are 100, 400 and 1600 ms (100 << 0, 2, 4), then kRescanMs.
    if (refused) {
      // Nothing listens: a socket just bound is not listening yet, a stale
      // one never will. Tried again soon a few times, then at the rescan or
      // the next change in the directory.
      k.retryAtMs = now + (k.refusedTries < 3 ? 100 << (2 * k.refusedTries) : kRescanMs);
      ++k.refusedTries;
    } else if (ended) {
      k.retryAtMs = now + kRescanMs;  // its socket goes with it
    } else {
      // It refused this program, did not answer, or the connection broke.
      if (!shown) problem(k.path, how);
      k.refusedTries = 0;
      // A node that was shown has probably only lost its connection and is tried again after 100
      // ms; one that never got that far waits kRetryMs.
      k.retryAtMs = now + (shown ? 100 : kRetryMs);
    }
  }
  if (shown) {
    // Told before the entry is erased, and only for nodes the viewers had heard of.
    for (Viewer* v : viewers_) v->nodeGone(id, how);
  }
  shown_.erase(id);
  dropKeys(id);
  holders_.erase(id);
  // The new retry time is not yet in the rescan timer; this scan reads it and sets the timer to
  // fit.
  scanSoon(50);
}

// --- the pages and the keys ------------------------------------------------------------

void Nodes::addViewer(Viewer* v) {
  // Only the pointer is kept, so a viewer must call removeViewer before it goes away.
  viewers_.push_back(v);
  for (auto& [id, s] : shown_) {
    if (!s.shown) continue;
    v->nodeShown(s);
    v->screenChanged(id);
  }
}

void Nodes::removeViewer(Viewer* v) {
  // First leaves the queue, so that the keys pass to the next viewer.
  unview(v);
  std::erase(viewers_, v);
}

void Nodes::view(Viewer* v, uint32_t id) {
  // Leaving first keeps a viewer in at most one queue, which key() relies on. For an id that is
  // not shown the viewer ends up in none.
  unview(v);
  const NodeState* s = find(id);
  if (!s) return;
  auto& queue = holders_[id];
  queue.push_back(v);
  if (queue.size() == 1 && !keys_.count(id)) {
    auto link = std::make_shared<KeyLink>(*this, io_, s->path, id);
    // Stored before start(): a connection that fails at once calls tellKeys, which looks for its
    // reason here.
    keys_[id] = link;
    link->start();
  }
  tellKeys(id);
}

void Nodes::unview(Viewer* v) {
  for (auto it = holders_.begin(); it != holders_.end();) {
    auto& queue = it->second;
    bool wasFirst = !queue.empty() && queue.front() == v;
    std::erase(queue, v);
    uint32_t id = it->first;
    if (queue.empty()) {
      it = holders_.erase(it);
      dropKeys(id);
      continue;
    }
    ++it;
    // The KeyLink stays open when the first viewer leaves, so the next one takes over the keys
    // without asking the node again.
    if (wasFirst) tellKeys(id);
  }
}

void Nodes::dropKeys(uint32_t id) {
  auto k = keys_.find(id);
  if (k == keys_.end()) return;
  // The link leaves keys_ at once, but its pending handlers keep it alive until DETACH is written.
  k->second->detach();
  keys_.erase(k);
}

void Nodes::tellKeys(uint32_t id) {
  auto h = holders_.find(id);
  if (h == holders_.end()) return;
  auto k = keys_.find(id);
  for (size_t i = 0; i < h->second.size(); ++i) {
    Viewer* v = h->second[i];
    // The node sees one sysop connection for all these viewers; only the first in the queue may
    // use it.
    if (i > 0) {
      v->keysState(id, false, "read-only: another sysop has the keys");
    } else if (k == keys_.end() || k->second->readOnly < 0) {
      v->keysState(id, false, "asking the node for the keys");
    } else {
      v->keysState(id, k->second->readOnly == 0, k->second->why);
    }
  }
}

void Nodes::keysChanged(uint32_t id) { tellKeys(id); }

void Nodes::keyNotice(uint32_t id, const std::string& text) {
  auto h = holders_.find(id);
  if (h != holders_.end() && !h->second.empty()) h->second.front()->notice(id, text);
}

bool Nodes::key(Viewer* v, uint16_t word) {
  for (auto& [id, queue] : holders_) {
    if (queue.empty() || queue.front() != v) continue;
    auto k = keys_.find(id);
    // Refuses while the node has not answered yet (-1) as well as when it said read-only.
    if (k == keys_.end() || k->second->readOnly != 0) return false;
    std::string out;
    attach::put(out, attach::kKey, attach::encodeKey(word, attach::shiftFor(word)));
    // True means the key was handed to the link; send() still drops it if the node has stopped
    // reading and out_ is full.
    k->second->send(out);
    return true;
  }
  return false;
}

}  // namespace web

#include "host/attach_client.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "host/charset.h"
#include "host/descriptor.h"
#include "host/local_socket.h"
#include "host/ncurses_console.h"
#include "host/term_restore.h"
#include "host/terminal_type.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/screen.h"
#include "pc/wait.h"

namespace host {

namespace {

constexpr int kAnswerMs = 3000;   // how long a node may take to answer
constexpr int kConnectMs = 1000;  // and to take the connection

// An INFO answer (or the node's refusal) as a node's description.
bool readInfo(const attach::Message& m, attach::Info* info, std::string* why) {
  if (m.type == attach::kRefused) {
    *why = m.payload;
    return false;
  }
  if (!attach::decodeInfo(m.type, m.payload, info)) {
    *why = "it does not answer as a node";
    return false;
  }
  return true;
}

// One send may take only part of the bytes, so the loop goes on from where it stopped.
// MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that would end the
// program.
bool sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Reads until one whole message is in `in`, for up to `ms`.
bool readMessage(int fd, std::string& in, attach::Message* m, int ms, std::string* why) {
  int64_t until = pc::monotonicMs() + ms;
  for (;;) {
    bool ok = true;
    if (auto got = attach::take(in, attach::kMaxFromNode, &ok)) {
      *m = *got;
      return true;
    }
    if (!ok) {
      *why = "it does not answer as a node";
      return false;
    }
    int left = int(until - pc::monotonicMs());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || pc::sleepOn(&p, 1, left) <= 0) {
      *why = "it does not answer as a node";
      return false;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "the node closed the connection";
      return false;
    }
    in.append(buf, size_t(n));
  }
}

std::string hello(uint8_t mode) {
  std::string out;
  attach::put(out, attach::kHello, std::string(1, char(mode)));
  return out;
}

}  // namespace

// The caller owns the descriptor that comes back and must close it; on a failed owner check it is
// closed here.
int connectNode(const std::string& path, std::string* why) {
  int fd = connectLocal(path, kConnectMs, why);
  if (fd < 0) return -1;
  // In a directory others may write to, a socket of the right name may be
  // anybody's: the sysop's keys go only to the sysop's own nodes (or root's).
  if (!peerIsSysop(fd)) {
    *why = "the socket is not a node of yours (it belongs to uid " + std::to_string(int(peerUid(fd))) + ")";
    ::close(fd);
    return -1;
  }
  return fd;
}

bool queryNode(const std::string& path, attach::Info* info, std::string* why) {
  Descriptor fd(connectNode(path, why));
  if (fd.get() < 0) return false;
  if (!sendAll(fd.get(), hello(attach::kQueryMode))) {
    *why = std::strerror(errno);
    return false;
  }
  std::string in;
  attach::Message m;
  if (!readMessage(fd.get(), in, &m, kAnswerMs, why)) return false;
  return readInfo(m, info, why);
}

std::vector<LiveNode> liveNodes(const std::string& dir, std::vector<std::string>* problems) {
  std::vector<std::string> paths;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() >= 6 && name.compare(name.size() - 5, 5, ".sock") == 0) paths.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  // All asked at once, each answer awaited until one deadline: a node that
  // does not answer costs the list its wait once, not once each.
  struct Asked {
    std::string path;
    Descriptor fd;
    std::string in;
  };
  std::vector<Asked> asked;
  for (const std::string& path : paths) {
    std::string why;
    bool refused = false;
    Descriptor fd(connectLocal(path, kConnectMs, &why, &refused));
    if (fd.get() < 0) {
      if (!refused && problems) problems->push_back(path + ": " + why);
      continue;  // a stale socket: no node
    }
    if (!peerIsSysop(fd.get())) {
      if (problems)
        problems->push_back(path + ": not a node of yours (uid " + std::to_string(int(peerUid(fd.get()))) + ")");
      continue;
    }
    if (sendAll(fd.get(), hello(attach::kQueryMode))) asked.push_back(Asked{path, std::move(fd), {}});
  }
  std::vector<LiveNode> nodes;
  int64_t until = pc::monotonicMs() + kAnswerMs;
  while (!asked.empty()) {
    for (size_t i = 0; i < asked.size();) {
      bool ok = true;
      auto m = attach::take(asked[i].in, attach::kMaxFromNode, &ok);
      if (!m && ok) {
        ++i;
        continue;
      }
      LiveNode n{asked[i].path, {}};
      std::string why;
      if (m && readInfo(*m, &n.info, &why)) nodes.push_back(n);
      else if (problems) problems->push_back(asked[i].path + ": " + (m ? why : "it does not answer as a node"));
      asked.erase(asked.begin() + long(i));
    }
    int left = int(until - pc::monotonicMs());
    if (asked.empty() || left <= 0) break;
    std::vector<pollfd> fds;
    fds.reserve(asked.size());
    for (const Asked& a : asked) fds.push_back(pollfd{a.fd.get(), POLLIN, 0});
    if (pc::sleepOn(fds, left) <= 0) continue;
    for (size_t i = 0; i < asked.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(asked[i].fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) asked[i].in.append(buf, size_t(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) asked[i].in.assign("\xff\xff\xff");  // not a message
    }
  }
  for (const Asked& a : asked)
    if (problems) problems->push_back(a.path + ": it does not answer (the node may be stopped)");
  std::sort(nodes.begin(), nodes.end(), [](const LiveNode& a, const LiveNode& b) {
    return a.info.node != b.info.node ? a.info.node < b.info.node : a.path < b.path;
  });
  return nodes;
}

std::string visibleName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    // Flipping bit 0x40 gives the caret form: 0x1B becomes "^[" and 0x7F becomes "^?". A control
    // character in a name thus appears as text and does not act on the terminal.
    if (c < 0x20 || c == 0x7F) {
      out.push_back('^');
      out.push_back(char(c ^ 0x40));
    } else if (c < 0x80) {
      out.push_back(char(c));
    } else {
      appendUtf8(out, pc::cp437ToUnicode(c));  // the drop file's CP437, as the terminal's UTF-8
    }
  }
  return out;
}

std::string describeNode(const LiveNode& n) {
  char line[256];
  std::string name = n.info.name.empty() ? "(no caller yet)" : visibleName(n.info.name);
  // A waiting node has no minutes to show; blanks fill that field so the activity stays in its
  // column.
  if (n.info.activity == attach::Activity::Waiting) {
    std::snprintf(line, sizeof line, "node %-3d %-30s           %s", n.info.node, "(no caller yet)",
                  attach::activityText(n.info.activity));
    return line;
  }
  std::snprintf(line, sizeof line, "node %-3d %-30s %4d min  %s", n.info.node, name.c_str(), n.info.minutesLeft,
                attach::activityText(n.info.activity));
  return line;
}

int printNodes(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "yarvex: --nodes %s: not a directory\n", dir.c_str());
    return 2;
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    ::closedir(d);
  } else {
    std::fprintf(stderr, "yarvex: --nodes %s: cannot read it: %s\n", dir.c_str(), std::strerror(errno));
    return 2;
  }
  std::vector<std::string> problems;
  const std::vector<LiveNode> nodes = liveNodes(dir, &problems);
  for (const LiveNode& n : nodes) std::printf("%s  %s\n", describeNode(n).c_str(), n.path.c_str());
  for (const std::string& p : problems) std::fprintf(stderr, "yarvex: --nodes %s\n", p.c_str());
  // No node is a list too (status 0, nothing on standard output, as ls of
  // an empty directory): a script that counts the lines counts none. The
  // sysop at a terminal is told, where a line cannot be taken for a node.
  if (nodes.empty()) std::fprintf(stderr, "yarvex: --nodes %s: no node is listening there\n", dir.c_str());
  return 0;
}

namespace {

// The sysop picks one of the live nodes of DIR; empty when none or none picked.
std::string pickNode(const std::string& dir) {
  std::vector<std::string> problems;
  std::vector<LiveNode> nodes = liveNodes(dir, &problems);
  for (const std::string& p : problems) std::fprintf(stderr, "yarvex: --attach %s\n", p.c_str());
  if (nodes.empty()) {
    std::fprintf(stderr, "yarvex: --attach %s: no node is listening there\n", dir.c_str());
    return {};
  }
  for (size_t i = 0; i < nodes.size(); ++i) std::printf("%2zu) %s\n", i + 1, describeNode(nodes[i]).c_str());
  std::printf("Attach to which (1-%zu)? ", nodes.size());
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) return {};
  size_t pick = 0;
  // Text that is no number, or one too large, throws and leaves pick at 0, which the range check
  // refuses. "-1" wraps to a huge value and fails the same check.
  try {
    pick = std::stoul(answer);
  } catch (...) {}
  if (pick < 1 || pick > nodes.size()) {
    std::fprintf(stderr, "yarvex: --attach %s: no such node in the list\n", dir.c_str());
    return {};
  }
  return nodes[pick - 1].path;
}

class Session {
 public:
  Session(int fd, std::string in) : fd_(fd), in_(std::move(in)) {
    // On a terminal too small for the screen, q or Ctrl-C detaches.
    console_.setWayOut("detach (the node runs on)", [this] { wayOut_ = true; });
  }
  int run(const attach::Message& first);

 private:
  bool handle(const attach::Message& m);  // false: the connection is over
  void showNote();
  int fd_;
  std::string in_;
  NcursesConsole console_;
  pc::TextScreen screen_;
  pc::Keyboard keyboard_;
  attach::Grid grid_;
  attach::Info info_;
  bool readOnly_ = false;
  bool terminalGone_ = false;
  bool wayOut_ = false;
  std::string notice_;
  std::string ended_;
};

// A terminal that goes is hung up: the leader of its session (the shell the
// sysop ran this from) gets SIGHUP, and as it exits it sends this process
// group SIGHUP and then SIGCONT. The client may have seen the terminal's end
// first and be ending when they come; a SIGCONT then takes back a SIGSTOP
// not yet acted on, and a SIGSTOP is how the sanitizer build's leak check
// stops the process at its exit: the check would wait for ever, the process
// spinning beside it. So the client lets the hang-up finish before it ends:
// it waits for the SIGHUP (a second at most, and only where another process
// leads its session), then a moment for the SIGCONT that follows it.
void awaitHangUp() {
  if (::getsid(0) == ::getpid()) return;
  int64_t until = pc::monotonicMs() + 1000;
  while (!TerminalGuard::hangUpSignalled() && pc::monotonicMs() < until) pc::sleepFor(10);
  if (TerminalGuard::hangUpSignalled()) pc::sleepFor(20);
}

// The first state that holds wins: the end, then a notice, then read-only, then the node's
// description. Without any of them the note is cleared.
void Session::showNote() {
  if (!ended_.empty()) {
    console_.showNote("The node has ended: " + ended_ + "  (press a key)");
  } else if (!notice_.empty()) {
    console_.showNote(notice_);
  } else if (readOnly_) {
    console_.showNote("read-only: another sysop has the keys");
  } else if (console_.rowBelow()) {
    console_.showNote(describeNode(LiveNode{"", info_}) + "   Ctrl-] detaches");
  } else {
    console_.showNote("");
  }
}

bool Session::handle(const attach::Message& m) {
  switch (m.type) {
    case attach::kScreen:
    case attach::kRows:
      if (!attach::apply(m.type, m.payload, &grid_)) return false;
      attach::fill(grid_, &screen_);
      console_.present(screen_);
      return true;
    case attach::kReadOnly:
      readOnly_ = !m.payload.empty() && m.payload[0] != 0;
      showNote();
      return true;
    case attach::kNotice:
      notice_ = m.payload;
      showNote();
      return true;
    case attach::kEnded:
      ended_ = m.payload.empty() ? "it gave no reason" : m.payload;
      showNote();
      return false;
    case attach::kInfo:
    case attach::kInfoFixed:
      if (attach::decodeInfo(m.type, m.payload, &info_)) showNote();
      return true;
    default: return true;  // nothing to draw; unknown kinds are for newer clients
  }
}

int Session::run(const attach::Message& first) {
  bool open = handle(first);
  bool detached = false;
  while (!detached && !TerminalGuard::stopRequested() && !TerminalGuard::hangUpSignalled()) {
    bool ok = true;
    while (open) {
      auto m = attach::take(in_, attach::kMaxFromNode, &ok);
      if (!m) break;
      open = handle(*m);
    }
    if (!ok) open = false;
    if (!open && ended_.empty()) {
      ended_ = "the connection to it was lost";
      showNote();
    }
    // The terminal as the console asks for it: once a read of it has found
    // its end or failed (EOF, EIO: it has gone, or this process may no longer
    // read it), the console stops asking, and this screen has nobody left to
    // show to. Polling it regardless would find it readable at once, for ever.
    std::vector<pollfd> terminal;
    console_.addPollFds(terminal);
    if (terminal.empty()) {
      terminalGone_ = true;
      break;
    }
    pollfd fds[2] = {terminal.front(), {open ? fd_ : -1, POLLIN, 0}};
    int tick = console_.nextDeadlineMs();
    pc::sleepOn(fds, 2, tick >= 0 ? tick : 1000);
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) in_.append(buf, size_t(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {  // the terminal is gone: detach
      terminalGone_ = true;
      break;
    }
    console_.pollKeys(keyboard_);
    if (wayOut_) {
      std::string out;
      attach::put(out, attach::kDetach);
      if (open) sendAll(fd_, out);
      detached = true;
    }
    while (!detached && !keyboard_.empty()) {
      uint16_t word = keyboard_.take();
      if (!open) {
        detached = true;  // the node has ended and the sysop has seen it
        break;
      }
      if ((word & 0xFF) == attach::kDetachAscii) {
        std::string out;
        attach::put(out, attach::kDetach);
        sendAll(fd_, out);
        detached = true;
        break;
      }
      if (!notice_.empty()) {
        notice_.clear();
        showNote();
      }
      std::string out;
      attach::put(out, attach::kKey, attach::encodeKey(word, attach::shiftFor(word)));
      if (!sendAll(fd_, out)) open = false;
    }
  }
  console_.finish(screen_);
  if (!ended_.empty() && ended_ != "the connection to it was lost")
    std::printf("The node has ended: %s\n", ended_.c_str());
  if (terminalGone_ || TerminalGuard::hangUpSignalled()) awaitHangUp();
  return 0;
}

}  // namespace

// Takes a socket or a directory of them, where the sysop picks from a list. Failures before the
// session return 2; the session itself returns 0.
int attachTo(const std::string& given) {
  std::string path = given;
  std::string why;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path = pickNode(given);
    if (path.empty()) return 2;
  }
  Descriptor fd(connectNode(path, &why));
  if (fd.get() < 0) {
    std::fprintf(stderr, "yarvex: --attach %s: %s\n", path.c_str(), why.c_str());
    return 2;
  }
  attach::Message first;
  // May hold bytes that arrived behind the first message; they must go to the Session, or part of
  // the stream would be lost and the framing with it.
  std::string in;
  if (!sendAll(fd.get(), hello(attach::kAttachMode)) || !readMessage(fd.get(), in, &first, kAnswerMs, &why)) {
    std::fprintf(stderr, "yarvex: --attach %s: %s\n", path.c_str(), why.c_str());
    return 2;
  }
  if (first.type == attach::kRefused) {
    std::fprintf(stderr, "yarvex: --attach %s: %s\n", path.c_str(), first.payload.c_str());
    return 2;
  }
  if (first.type != attach::kReadOnly && first.type != attach::kScreen) {
    std::fprintf(stderr, "yarvex: --attach %s: it does not answer as a node\n", path.c_str());
    return 2;
  }
  // The node answers: the screen to show it on must be there too.
  if (!::isatty(0) || !::isatty(1)) why = "standard input and output must be a terminal";
  if (!why.empty() || !terminalUsable(&why)) {
    std::fprintf(stderr, "yarvex: --attach %s: %s\n", path.c_str(), why.c_str());
    return 2;
  }
  // Declared before the session, so it is destroyed after the session's console.
  TerminalGuard guard;
  TerminalGuard::consoleOnStdout(true);
  Session session(fd.get(), in);
  return session.run(first);
}

}  // namespace host

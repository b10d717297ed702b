#include "host/lines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/fd_line.h"
#include "host/line_form.h"
#include "host/term_restore.h"
#include "pc/wait.h"

namespace host {

namespace {

// Reads errno, so it has to run before any clean-up call such as close() can change it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sends small writes at once instead of gathering them. The result is ignored, as a descriptor
// handed over may be a socket that is not TCP.
void tuneSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::unique_ptr<Codec> codecFor(const LineForm& s) {
  if (s.telnet) return makeTelnetCodec();
  return std::make_unique<RawCodec>();
}

// A signal to stop (SIGTERM, SIGINT) or the board's hang-up (SIGHUP).
bool toldToEnd() { return TerminalGuard::stopRequested() || TerminalGuard::hangUpSignalled(); }

// Waits for `fd` to be readable while serving what `wait` adds; false when
// told to end first. A signal that comes after the look at the flags still
// ends the sleep (sleepOn's wake pipe), so the wait needs no time limit.
bool waitReadable(int fd, const LineWait* wait) {
  for (;;) {
    if (toldToEnd()) return false;
    std::vector<pollfd> fds{pollfd{fd, POLLIN, 0}};
    if (wait && wait->addPollFds) wait->addPollFds(fds);
    int n = pc::sleepOn(fds, wait && wait->nextDeadlineMs ? wait->nextDeadlineMs() : -1);
    if (wait && wait->serve) wait->serve();
    if (n > 0 && fds[0].revents) return true;
  }
}

// A socket bound to the form's address (listening too when `listen`), or
// -1 with the reason.
int bindTo(const LineForm& s, bool listen, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(s.host.empty() ? nullptr : s.host.c_str(), s.port.c_str(), &hints, &res);
  if (rc != 0) {
    *why = std::string("cannot resolve: ") + gai_strerror(rc);
    return -1;
  }
  int lfd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    lfd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (lfd < 0) {
      *why = errnoText("cannot make a socket");
      continue;
    }
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(lfd, a->ai_addr, a->ai_addrlen) == 0 && (!listen || ::listen(lfd, 1) == 0)) break;
    *why = errnoText("cannot listen");
    ::close(lfd);
    lfd = -1;
  }
  ::freeaddrinfo(res);
  return lfd;
}

int listenAndAccept(const LineForm& s, std::string* why, const LineWait* wait) {
  int lfd = bindTo(s, true, why);
  if (lfd < 0) return -1;
  if (wait && wait->listening) wait->listening(s.host.empty() ? "port " + s.port : s.host + ":" + s.port);
  int cfd = -1;
  while (cfd < 0) {
    if (!waitReadable(lfd, wait)) {
      *why = "told to end while waiting for a caller";
      break;
    }
    cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      *why = errnoText("accept");
      break;
    }
  }
  ::close(lfd);
  return cfd;
}

int connectTo(const LineForm& s, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(s.host.c_str(), s.port.c_str(), &hints, &res);
  if (rc != 0) {
    *why = std::string("cannot resolve: ") + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *why = errnoText("cannot make a socket");
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    *why = errnoText("cannot connect");
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

}  // namespace

// Tells whether the line would use the same file as `fd`, by device and inode. Ask before
// openLine, which closes the number given in fd:N. A TCP form is false, its socket not being made
// yet.
bool lineUsesFile(const std::string& text, int fd) {
  LineForm s;
  std::string why;
  struct stat target;
  if (text.empty() || !parseLineForm(text, s, &why) || ::fstat(fd, &target) != 0) return false;
  auto same = [&](const struct stat& st) { return st.st_dev == target.st_dev && st.st_ino == target.st_ino; };
  struct stat st;
  if (s.kind == "stdio") return (::fstat(0, &st) == 0 && same(st)) || (::fstat(1, &st) == 0 && same(st));
  if (s.kind == "fd") return ::fstat(s.fd, &st) == 0 && same(st);
  // Two device nodes with different inodes can lead to one terminal, so the device number is
  // compared instead.
  if (s.kind == "tty")
    return ::stat(s.device.c_str(), &st) == 0 && (st.st_rdev == target.st_rdev && S_ISCHR(target.st_mode));
  return false;
}

namespace {

std::unique_ptr<FdLine> openFdLine(const LineForm& s, std::string* why, const LineWait* wait) {
  if (s.kind == "tcp-listen" || s.kind == "tcp-connect") {
    int fd = s.kind == "tcp-listen" ? listenAndAccept(s, why, wait) : connectTo(s, why);
    if (fd < 0) return nullptr;
    tuneSocket(fd);
    return std::make_unique<FdLine>(fd, fd, codecFor(s), true);
  }
  if (s.kind == "fd") {
    struct stat st;
    if (::fstat(s.fd, &st) != 0) {
      *why = errnoText("no such descriptor");
      return nullptr;
    }
    // The copy is numbered 3 or higher, so even fd:0 leaves the line off the standard descriptors,
    // and it is closed on exec.
    int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      *why = errnoText("cannot use the descriptor");
      return nullptr;
    }
    ::close(s.fd);
    if (S_ISSOCK(st.st_mode)) tuneSocket(fd);
    return std::make_unique<FdLine>(fd, fd, codecFor(s), true);
  }
  if (s.kind == "stdio") {
    // Not owned, so descriptors 0 and 1 stay open after the line; each is made raw, as they may be
    // different terminals.
    auto line = std::make_unique<FdLine>(0, 1, std::make_unique<RawCodec>(), false);
    line->makeRaw(0);
    line->makeRaw(1);
    return line;
  }
  // tty
  int fd = ::open(s.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // O_NONBLOCK lets the open return without waiting for carrier, and O_NOCTTY keeps the device
  // from becoming the controlling terminal.
  if (fd < 0) {
    *why = errnoText("cannot open");
    return nullptr;
  }
  // Something like /dev/null opens well but has no terminal settings, so it is turned away here.
  if (!::isatty(fd)) {
    ::close(fd);
    *why = "not a terminal device";
    return nullptr;
  }
  return std::make_unique<TtyLine>(fd, s.ignoreDcd, s.ignoreCts);
}

// What opening the form would find, without taking the line: a listening
// address bound and let go, a connect's address resolved, a descriptor
// looked at, a serial device's node and rights.
bool probeFdLine(const LineForm& s, std::string* why) {
  if (s.kind == "tcp-listen") {
    int fd = bindTo(s, false, why);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  if (s.kind == "tcp-connect") {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(s.host.c_str(), s.port.c_str(), &hints, &res);
    if (rc != 0) {
      *why = std::string("cannot resolve: ") + gai_strerror(rc);
      return false;
    }
    ::freeaddrinfo(res);
    return true;
  }
  struct stat st {};
  if (s.kind == "fd") {
    if (::fstat(s.fd, &st) == 0) return true;
    *why = errnoText("no such descriptor");
    return false;
  }
  if (s.kind == "stdio") return true;
  // A serial device is not opened here: opening one raises DTR, and closing
  // it again drops a modem's call.
  if (::stat(s.device.c_str(), &st) != 0 || ::access(s.device.c_str(), R_OK | W_OK) != 0) {
    *why = errnoText("cannot open");
    return false;
  }
  // A terminal device is one of the kernel's tty class (found without
  // opening it); where /sys is not there to say, any character device passes.
  char link[128], klass[256];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", major(st.st_rdev), minor(st.st_rdev));
  ssize_t n = ::readlink(link, klass, sizeof klass - 1);
  bool tty = S_ISCHR(st.st_mode) && (n < 0 || std::string(klass, size_t(n)).ends_with("/tty"));
  if (!tty) *why = "not a terminal device";
  return tty;
}

constexpr int kDetectionMs = 1000;  // a terminal that has not answered by then is CP437

}  // namespace

std::unique_ptr<pc::SerialLine> openLine(const std::string& text, std::string* why, const LineWait* wait) {
  LineForm s;
  if (!parseLineForm(text, s, why)) return nullptr;
  std::unique_ptr<FdLine> line = openFdLine(s, why, wait);
  if (!line) return nullptr;
  line->setStallLimit(s.stallSeconds);
  // Detection needs the connection open and can hold the return up for kDetectionMs; a fixed
  // charset is set at once.
  if (s.charset == Charset::Automatic) line->detectCharset(kDetectionMs, wait);
  else line->setCharset(s.charset);
  return line;
}

bool probeLine(const std::string& text, std::string* why) {
  LineForm s;
  return parseLineForm(text, s, why) && probeFdLine(s, why);
}

}  // namespace host

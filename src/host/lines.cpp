#include "host/lines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/fd_line.h"
#include "host/term_restore.h"

namespace host {

namespace {

struct LineForm {
  std::string kind;  // tcp-listen, tcp-connect, fd, stdio, tty
  bool telnet = true;
  std::string host;
  std::string port;
  int fd = -1;
  std::string device;
  bool ignoreDcd = false, ignoreCts = false;
  Charset charset = Charset::Cp437;
  int stallSeconds = FdLine::kDefaultStallSeconds;
};

bool parsePort(const std::string& s, std::string* why) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos || std::stoi(s) > 65535) {
    *why = "port must be a number from 0 to 65535";
    return false;
  }
  return true;
}

// [HOST:]PORT, with [v6] brackets allowed around the host.
bool splitHostPort(const std::string& s, bool hostRequired, LineForm& out, std::string* why) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    if (hostRequired) {
      *why = "expected HOST:PORT";
      return false;
    }
    out.port = s;
  } else {
    out.host = s.substr(0, colon);
    out.port = s.substr(colon + 1);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
      out.host = out.host.substr(1, out.host.size() - 2);
    if (out.host.empty() && hostRequired) {
      *why = "expected HOST:PORT";
      return false;
    }
  }
  return parsePort(out.port, why);
}

// The options after a line form's first comma: charset=cp437|utf8|auto and
// stall=SECONDS on every form, nodcd and nocts on tty: as well.
bool parseOptions(const std::string& options, bool tty, LineForm& out, std::string* why) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    std::string flag = options.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (flag == "charset=cp437") out.charset = Charset::Cp437;
    else if (flag == "charset=utf8") out.charset = Charset::Utf8;
    else if (flag == "charset=auto") out.charset = Charset::Automatic;
    else if (flag.rfind("stall=", 0) == 0) {
      std::string n = flag.substr(6);
      if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) {
        *why = "stall=SECONDS takes a whole number of seconds (0: never)";
        return false;
      }
      out.stallSeconds = std::stoi(n);
    } else if (tty && flag == "nodcd") out.ignoreDcd = true;
    else if (tty && flag == "nocts") out.ignoreCts = true;
    else {
      *why = "unknown line option '" + flag + "' (" + (tty ? "nodcd, nocts, " : "") +
             "charset=cp437|utf8|auto, stall=SECONDS)";
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

bool parse(const std::string& whole, LineForm& out, std::string* why) {
  size_t firstComma = whole.find(',');
  std::string text = whole.substr(0, firstComma);
  std::string options = firstComma == std::string::npos ? "" : whole.substr(firstComma + 1);
  size_t colon = text.find(':');
  std::string kind = text.substr(0, colon);
  std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (firstComma != std::string::npos && !parseOptions(options, kind == "tty", out, why)) return false;
  if (kind.size() > 4 && kind.compare(kind.size() - 4, 4, "-raw") == 0) {
    out.telnet = false;
    kind.erase(kind.size() - 4);
  }
  out.kind = kind;
  if (kind == "tcp-listen") return splitHostPort(rest, false, out, why);
  if (kind == "tcp-connect") return splitHostPort(rest, true, out, why);
  if (kind == "fd") {
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 6) {
      *why = "expected fd:N with N a descriptor number";
      return false;
    }
    out.fd = std::stoi(rest);
    return true;
  }
  if (kind == "stdio" && out.telnet) {
    if (!rest.empty()) {
      *why = "stdio takes nothing after it";
      return false;
    }
    out.telnet = false;
    return true;
  }
  if (kind == "tty" && out.telnet) {
    out.telnet = false;
    out.device = rest;
    if (out.device.empty()) {
      *why = "expected tty:DEVICE";
      return false;
    }
    return true;
  }
  *why = "unknown line kind (" + lineSpecHelp() + ")";
  return false;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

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
// told to end first. The look for a signal is at least twice a second, so
// one that comes just before poll() is not missed for long.
bool waitReadable(int fd, const LineWait* wait) {
  for (;;) {
    if (toldToEnd()) return false;
    std::vector<pollfd> fds{pollfd{fd, POLLIN, 0}};
    if (wait && wait->addPollFds) wait->addPollFds(fds);
    int n = ::poll(fds.data(), fds.size(), 500);
    if (wait && wait->serve) wait->serve();
    if (n > 0 && fds[0].revents) return true;
  }
}

int listenAndAccept(const LineForm& s, std::string* why, const LineWait* wait) {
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
    if (::bind(lfd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(lfd, 1) == 0) break;
    *why = errnoText("cannot listen");
    ::close(lfd);
    lfd = -1;
  }
  ::freeaddrinfo(res);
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

std::string lineSpecHelp() {
  return "tcp-listen:[ADDR:]PORT, tcp-listen-raw:..., tcp-connect:HOST:PORT, tcp-connect-raw:..., "
         "fd:N, fd-raw:N, stdio, tty:DEVICE[,nodcd][,nocts]; each with [,charset=cp437|utf8|auto][,stall=SECONDS]";
}

bool validLineSpec(const std::string& text, std::string* why) {
  LineForm s;
  return parse(text, s, why);
}

bool usesStdio(const std::string& text) { return text == "stdio" || text.rfind("stdio,", 0) == 0; }

bool lineUsesFile(const std::string& text, int fd) {
  LineForm s;
  std::string why;
  struct stat target;
  if (text.empty() || !parse(text, s, &why) || ::fstat(fd, &target) != 0) return false;
  auto same = [&](const struct stat& st) { return st.st_dev == target.st_dev && st.st_ino == target.st_ino; };
  struct stat st;
  if (s.kind == "stdio") return (::fstat(0, &st) == 0 && same(st)) || (::fstat(1, &st) == 0 && same(st));
  if (s.kind == "fd") return ::fstat(s.fd, &st) == 0 && same(st);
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
    auto line = std::make_unique<FdLine>(0, 1, std::make_unique<RawCodec>(), false);
    line->makeRaw(0);
    line->makeRaw(1);
    return line;
  }
  // tty
  int fd = ::open(s.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errnoText("cannot open");
    return nullptr;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    *why = "not a terminal device";
    return nullptr;
  }
  return std::make_unique<TtyLine>(fd, s.ignoreDcd, s.ignoreCts);
}

constexpr int kDetectionMs = 1000;  // a terminal that has not answered by then is CP437

}  // namespace

std::unique_ptr<pc::SerialLine> openLine(const std::string& text, std::string* why, const LineWait* wait) {
  LineForm s;
  if (!parse(text, s, why)) return nullptr;
  std::unique_ptr<FdLine> line = openFdLine(s, why, wait);
  if (!line) return nullptr;
  line->setStallLimit(s.stallSeconds);
  if (s.charset == Charset::Automatic) line->detectCharset(kDetectionMs, wait);
  else line->setCharset(s.charset);
  return line;
}

}  // namespace host

#include "host/sysop_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pc/keyboard.h"

namespace host {

int openForAppending(const std::string& path, std::string* why) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
    *why = "a symbolic link of another user (uid " + std::to_string(link.st_uid) + "): not followed";
    return -1;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
  if (fd < 0) {
    int error = errno;
    struct stat st {};
    bool fifo = error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    *why = fifo ? "a FIFO that nothing reads" : std::strerror(error);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    *why = "not a file";
    ::close(fd);
    return -1;
  }
  return fd;  // O_NONBLOCK stays: a FIFO whose reader stalls never holds the door
}

bool canCreate(const std::string& path, std::string* why) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(d.st_mode)) {
    *why = std::strerror(ENOTDIR);
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  return true;
}

bool canAppend(const std::string& path, std::string* why, bool* fifo) {
  *fifo = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = std::strerror(errno);
      return false;
    }
    return canCreate(path, why);
  }
  if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid()) {
    *why = "a symbolic link of another user (uid " + std::to_string(st.st_uid) + "): not followed";
    return false;
  }
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    if (errno != ENOENT || !S_ISLNK(st.st_mode)) {
      *why = std::strerror(errno);
      return false;
    }
    // One's own link to a file not made yet: the start makes it there.
    char to[4096];
    ssize_t n = ::readlink(path.c_str(), to, sizeof to - 1);
    if (n <= 0) {
      *why = std::strerror(n < 0 ? errno : ENOENT);
      return false;
    }
    std::string made(to, size_t(n));
    size_t slash = path.rfind('/');
    if (made[0] != '/' && slash != std::string::npos) made = path.substr(0, slash + 1) + made;
    return canCreate(made, why);
  }
  if (S_ISFIFO(target.st_mode)) {
    // Not opened: opening its write end and closing it again would end a
    // reader that waits for its writer (cat, say), and then the real start
    // would find nothing reading. Whether something reads is seen then.
    *fifo = true;
    if (::access(path.c_str(), W_OK) == 0) return true;
    *why = std::strerror(errno);
    return false;
  }
  // Opened as a real start opens it, nothing created, nothing written.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat f {};
  bool usable = ::fstat(fd, &f) == 0 && (S_ISREG(f.st_mode) || S_ISCHR(f.st_mode));
  ::close(fd);
  if (!usable) *why = "not a file";
  return usable;
}

bool SysopLog::open(const std::string& path, std::string* why) {
  if (path == "-") {
    // own_ stays false, so the destructor leaves standard error open.
    fd_ = 2;
    return true;
  }
  if (path == "syslog" || path == "journal") {
    // Set before connecting, so a write after a failed open tries the connection again.
    syslog_ = true;
    if (!connectSyslog()) {
      *why = std::string("no system log takes messages on ") + kSyslogSocket + " (" + std::strerror(errno) + ")";
      return false;
    }
    return true;
  }
  fd_ = openForAppending(path, why);
  if (fd_ < 0) return false;
  own_ = true;
  return true;
}

SysopLog::~SysopLog() {
  if (own_ || syslog_) ::close(fd_);
}

// The system log's socket, as syslog(3) writes to it, but never waiting: a
// system log that is slow or stopped loses lines, and never holds the call
// (syslog(3) itself would block once the socket's queue is full).
bool SysopLog::connectSyslog() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kSyslogSocket, sizeof kSyslogSocket);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // close may change errno, which open needs for its message.
  int err = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  errno = err;
  return false;
}

void SysopLog::toSyslog(const std::string& event, Level level) {
  static const int kPriority[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR};
  char stamp[32];
  time_t now = ::time(nullptr);
  struct tm t;
  ::localtime_r(&now, &t);
  size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &t);
  // As syslog(3) formats a local message: <priority>time identity[pid]: text.
  std::string message = "<" + std::to_string(LOG_USER | kPriority[int(level)]) + ">" + std::string(stamp, n) + " " +
                        ident_ + "[" + std::to_string(::getpid()) + "]: " + event;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !connectSyslog()) break;
    if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
    if (errno != ECONNREFUSED && errno != ENOTCONN) break;  // the system log restarted: connect again, once
    ::close(fd_);
    fd_ = -1;
  }
  // Lost (a slow or stopped system log): counted, and told at the end.
  lastError_ = errno;
  ++lost_;
}

void SysopLog::setNode(int node) {
  // A number of 0 or less is ignored, so the last good one stays in use.
  if (node == node_ || node <= 0) return;
  node_ = node;
  if (syslog_) ident_ = "yarvex-node" + std::to_string(node);
}

void SysopLog::write(const std::string& event, Level level) {
  if (nodeNumber) setNode(nodeNumber());
  if (syslog_) {
    toSyslog(event, level);
    return;
  }
  if (fd_ < 0) return;
  char stamp[64];
  time_t now = ::time(nullptr);
  struct tm t;
  ::localtime_r(&now, &t);
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
  const std::string prefix = std::string(stamp, n) + " yarvex[" + std::to_string(::getpid()) + "] ";
  // Lines lost since the last that went out are told first, once the log
  // takes lines again.
  if (unreported_ > 0 && append(prefix + "warning: " + std::to_string(unreported_) + " lines of this log were lost (" +
                                std::strerror(lastError_) + ")\n"))
    unreported_ = 0;
  if (!append(prefix + event + "\n")) {
    ++unreported_;
    ++lost_;
  }
}

// One write per line (O_APPEND keeps nodes sharing a log apart), never
// waiting: a full disk, a file at its size limit or a FIFO whose reader
// stalls loses the line, and the call goes on.
bool SysopLog::append(const std::string& line) {
  // Standard error is the board's descriptor, not made non-blocking: it is
  // written only when it has room.
  pollfd room{fd_, POLLOUT, 0};
  if (!own_ && ::poll(&room, 1, 0) != 1) {
    lastError_ = EAGAIN;
    return false;
  }
  // A line cut short by the last write is ended first, so that this one
  // begins a line of its own.
  std::string text = cut_ ? "\n" + line : line;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lastError_ = n < 0 ? errno : EIO;
      cut_ = cut_ || done > 0;  // a write that stopped inside its line leaves it open
      return false;
    }
    done += size_t(n);
  }
  cut_ = false;
  return true;
}

std::string SysopLog::lossReport() const {
  if (lost_ == 0) return {};
  return std::to_string(lost_) + " lines lost (" + std::strerror(lastError_) + ")";
}

void SysopLog::fileOpened(const std::string& name, const std::string& hostPath, pc::Share, int failure) {
  std::string where = hostPath.empty() ? "(no such path)" : hostPath;
  std::string file = name + " (" + where + ")";
  // The door tests a file's presence and then opens it: one line will do.
  if (file == lastFile_ && failure == lastFailure_) return;
  // Only the event just before is compared: A, A, B, A gives three lines. The same file with a
  // different failure is written again.
  lastFile_ = file;
  lastFailure_ = failure;
  if (failure == 0) write("file opened: " + name + " = " + where);
  else write("file missing: " + name + " = " + where + " (failure " + std::to_string(failure) + ")", Level::Warning);
}

void SysopLog::commandRan(const std::string& commandLine, const std::vector<std::string>& argv, int status,
                          int64_t milliseconds) {
  std::string args;
  for (const std::string& a : argv) args += (args.empty() ? "" : " ") + a;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", double(milliseconds) / 1000.0);
  // A negative status stands for a command that the door ended; 2340 ms is shown as 2.3 s.
  std::string how = status < 0 ? "ended by the door" : "exit status " + std::to_string(status);
  write("ran: " + commandLine + " = [" + args + "] " + how + " after " + secs + " s");
}

void SysopLog::sysopKey(uint16_t word) {
  const pc::key::Fact* k = pc::key::find(word);
  if (k && !k->log.empty()) write("sysop key: " + std::string(k->log));
}

std::string describeEnd(const EndFacts& f) {
  std::string file = f.lastFile.empty() ? "" : ", last file " + f.lastFile;
  using pc::EndReason;
  if (f.unhandledFailure) return "run-time failure " + std::to_string(f.unhandledFailure) + file;
  const pc::EndNote& n = f.note;
  if (n.reason == EndReason::RuntimeFailure)
    return "run-time failure " + std::to_string(n.number) + (n.name.empty() ? file : " reading " + n.name);
  if (f.hangUpSignal) return "the board's hang-up signal (SIGHUP)";
  if (f.stopSignal && n.reason != EndReason::CarrierLost) return "told to stop (SIGTERM or SIGINT)";
  switch (n.reason) {
    case EndReason::Quit: return "quit";
    case EndReason::TimeUsedUp: return "time used up";
    case EndReason::IdleLimit: return "idle limit";
    case EndReason::ThrownOut: return "thrown out by the sysop";
    case EndReason::CarrierLost:
      if (f.stalledSeconds > 0)
        return "the caller took no output for " + std::to_string(f.stalledSeconds) + " s (taken as gone)";
      return f.lineDropped.empty() ? "carrier lost" : "carrier lost: " + f.lineDropped;
    case EndReason::Refused: return "refused at the entry check";
    case EndReason::CouldNotRead: return "could not read " + n.name;
    case EndReason::WrongVersion: return "wrong version of " + n.name;
    case EndReason::PortFailure: return "could not open the port";
    case EndReason::RuntimeFailure:
    case EndReason::Unknown: break;
  }
  return "the door ended";
}

}  // namespace host

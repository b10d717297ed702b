#include "host/sysop_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pc/keyboard.h"

namespace host {

bool SysopLog::open(const std::string& path, std::string* why) {
  if (path == "-") {
    fd_ = 2;
    return true;
  }
  if (path == "syslog" || path == "journal") {
    ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
    syslog_ = true;
    return true;
  }
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
    *why = "a symbolic link of another user (uid " + std::to_string(link.st_uid) + "): not followed";
    return false;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
  if (fd_ < 0) {
    *why = std::strerror(errno);
    return false;
  }
  own_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    *why = "not a file";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

SysopLog::~SysopLog() {
  if (own_) ::close(fd_);
  if (syslog_) ::closelog();
}

void SysopLog::setNode(int node) {
  if (node == node_ || node <= 0) return;
  node_ = node;
  if (!syslog_) return;
  ident_ = "yarvex-node" + std::to_string(node);
  ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);  // the identity's text must outlive the calls
}

void SysopLog::write(const std::string& event, Level level) {
  if (nodeNumber) setNode(nodeNumber());
  if (syslog_) {
    static const int kPriority[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR};
    ::syslog(kPriority[int(level)], "%s", event.c_str());
    return;
  }
  if (fd_ < 0) return;
  char stamp[64];
  time_t now = ::time(nullptr);
  struct tm t;
  ::localtime_r(&now, &t);
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
  std::string line = std::string(stamp, n) + " yarvex[" + std::to_string(::getpid()) + "] " + event + "\n";
  // One write per line (O_APPEND keeps nodes sharing a log apart); a failed
  // or short write is let go.
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

void SysopLog::fileOpened(const std::string& name, const std::string& hostPath, pc::Share, int failure) {
  std::string where = hostPath.empty() ? "(no such path)" : hostPath;
  std::string file = name + " (" + where + ")";
  // The door tests a file's presence and then opens it: one line will do.
  if (file == lastFile_ && failure == lastFailure_) return;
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
  std::string how = status < 0 ? "ended by the door" : "exit status " + std::to_string(status);
  write("ran: " + commandLine + " = [" + args + "] " + how + " after " + secs + " s");
}

void SysopLog::sysopKey(uint16_t word) {
  const char* what = nullptr;
  switch (word) {
    case pc::key::kF10: what = "F10 (chat)"; break;
    case pc::key::kCtrlF10: what = "Ctrl-F10"; break;
    case pc::key::kF5: what = "F5 (shell)"; break;
    case pc::key::kF8: what = "F8 (throw the caller out)"; break;
    case pc::key::kUp: what = "Up (five minutes more)"; break;
    case pc::key::kDown: what = "Down (five minutes less)"; break;
    case pc::key::kHome: what = "Home (status page)"; break;
    case pc::key::kEnd: what = "End (status page)"; break;
    case pc::key::kPgDn: what = "PgDn (status page)"; break;
    default: return;
  }
  write(std::string("sysop key: ") + what);
}

std::string describeEnd(const EndFacts& f) {
  std::string file = f.lastFile.empty() ? "" : ", last file " + f.lastFile;
  using pc::EndReason;
  if (f.unhandledFailure) return "run-time failure " + std::to_string(f.unhandledFailure) + file;
  const pc::EndNote& n = f.note;
  if (n.reason == EndReason::RuntimeFailure) return "run-time failure " + std::to_string(n.number) + file;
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
      return "carrier lost";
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

#include "pc/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pc/ascii.h"
#include "pc/machine.h"
#include "pc/wait.h"

namespace pc {

CommandLine parseCommandLine(const std::string& line) {
  CommandLine cl;
  std::string word;
  bool redirectNext = false;
  auto flush = [&] {
    if (word.empty()) return;
    if (redirectNext) {
      cl.redirect = word;
      redirectNext = false;
    } else {
      cl.words.push_back(word);
    }
    word.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      flush();
    } else if (c == '>') {
      flush();
      redirectNext = true;
      if (i + 1 < line.size() && line[i + 1] == '>') {
        cl.append = true;
        ++i;
      }
    } else {
      word.push_back(c);
    }
  }
  flush();
  return cl;
}

namespace {

bool looksLikeDosPath(const std::string& w) {
  if (w.find('\\') != std::string::npos) return true;
  return w.size() >= 2 && w[1] == ':' && ((w[0] >= 'A' && w[0] <= 'Z') || (w[0] >= 'a' && w[0] <= 'z'));
}

bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hasExtension(const std::string& w) {
  size_t slash = w.find_last_of("\\/:");
  size_t dot = w.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

int openRedirect(Machine& m, const CommandLine& cl) {
  if (cl.redirect.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  HostPath hp = m.dos.resolve(cl.redirect);
  if (hp.error) return -1;
  return ::open(hp.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (cl.append ? O_APPEND : O_TRUNC), 0644);
}

bool writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The shell's own DIR.
int builtinDir(Machine& m, const CommandLine& cl) {
  int error = 0;
  std::string listing = dirListing(m.dos, cl.words.size() > 1 ? cl.words[1] : "", &error);
  int fd = openRedirect(m, cl);
  if (fd < 0) return 1;
  bool ok = writeAll(fd, listing);
  ::close(fd);
  return ok && error == 0 ? 0 : 1;
}

struct SignalsIgnored {
  struct sigaction oldInt {
  }, oldQuit{};
  SignalsIgnored() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &oldInt);
    sigaction(SIGQUIT, &ign, &oldQuit);
  }
  ~SignalsIgnored() {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
  }
};

constexpr int kGraceMs = 300;

// Ends a child program and, when it leads a process group of its own, every
// process it started, as boards end their doors: SIGHUP, then SIGTERM, then
// SIGKILL, each after a short grace. `reaped` says the child itself has
// already been waited for (only what it left behind remains).
void endChild(pid_t pid, bool group, int* status, bool reaped) {
  for (int sig : {SIGHUP, SIGTERM, SIGKILL}) {
    if (group) ::kill(-pid, sig);
    else if (!reaped) ::kill(pid, sig);
    int64_t until = monotonicMs() + kGraceMs;
    for (;;) {
      if (!reaped && ::waitpid(pid, status, WNOHANG) == pid) reaped = true;
      bool othersLeft = group && ::kill(-pid, 0) == 0;
      if (reaped && !othersLeft) return;
      if (monotonicMs() >= until) break;
      sleepFor(10);
    }
  }
  if (!reaped) ::waitpid(pid, status, 0);  // after SIGKILL
}

// While a child's group reads and writes the door's controlling terminal
// (a board that runs the door on a pty), that group is the terminal's
// foreground group, and the door's own group is again afterwards.
class ForegroundFor {
 public:
  ForegroundFor(int fd, pid_t group) {
    if (fd < 0 || !::isatty(fd) || ::tcgetpgrp(fd) != ::getpgrp()) return;
    fd_ = fd;
    set(group);
  }
  ~ForegroundFor() {
    if (fd_ >= 0) set(::getpgrp());
  }
  ForegroundFor(const ForegroundFor&) = delete;
  ForegroundFor& operator=(const ForegroundFor&) = delete;

 private:
  void set(pid_t group) {
    // A background group that sets the foreground would be sent SIGTTOU.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    ::tcsetpgrp(fd_, group);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  }
  int fd_ = -1;
};

// Starts argv with the given standard descriptors (-1: inherited) in the
// door's current directory and waits for its end while the machine keeps
// the lines and the receive interrupt going. A batch file runs in a process
// group of its own (`group`), so that the door can end all of it: when the
// caller it speaks to (`handover`) is gone, when the door is told to stop,
// and whatever it leaves running after its end.
int spawnAndWait(Machine& m, const std::vector<std::string>& argv, int in, int out, int err, SerialLine* caller,
                 bool group) {
  LineHost* handover = caller ? caller->host() : nullptr;
  std::string cwd = m.dos.hostCurrentDirectory();
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SignalsIgnored ignored;
  pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    if (group) ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGTSTP, SIGCHLD, SIGTTIN, SIGTTOU, SIGXFSZ})
      sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  if (group) ::setpgid(pid, pid);  // either side may get there first
  ForegroundFor foreground(group ? in : -1, pid);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (group) endChild(pid, true, &status, true);  // what it left running
      break;
    }
    if (r < 0 && errno != EINTR) break;
    std::vector<pollfd> fds;
    if (handover) handover->addHandoverPollFds(fds);
    try {
      m.serviceWhileChildRuns(fds, 20);
    } catch (...) {
      endChild(pid, group, &status, false);
      throw;
    }
    if (handover) {
      handover->pumpHandover();
      if (!caller->carrier()) {  // the caller is gone: so is the program
        endChild(pid, group, &status, false);
        break;
      }
    }
  }
  if (handover) handover->pumpHandover();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int interactiveShell(Machine& m) {
  std::string program = m.shellProgram();
  if (program.empty()) {
    const char* env = std::getenv("SHELL");
    program = env && *env ? env : "/bin/sh";
  }
  ConsoleDevice* console = m.console();
  if (console) console->suspend();
  int status = 127;
  try {
    status = spawnAndWait(m, {program}, -1, -1, -1, nullptr, false);
  } catch (...) {
    if (console) console->resume();
    throw;
  }
  if (console) console->resume();
  return status;
}

}  // namespace

int runCommandLine(Machine& m, const std::string& commandLine) {
  CommandLine cl = parseCommandLine(commandLine);
  if (cl.words.empty() && cl.redirect.empty()) return interactiveShell(m);
  if (cl.words.empty()) return 1;

  std::string first = cl.words[0];
  if (ascii::lower(first) == "dir") return builtinDir(m, cl);

  // The program: a batch file of the current directory (EXTSZ finds
  // EXTSZ.BAT in any case), a program named by a path, or one on the PATH.
  std::vector<std::string> argv;
  HostPath batch = m.dos.resolve(hasExtension(first) ? first : first + ".BAT");
  std::string ext = ascii::upper(batch.path.size() > 4 ? batch.path.substr(batch.path.size() - 4) : "");
  if (!batch.error && ext == ".BAT" && isRegularFile(batch.path)) {
    argv = {"/bin/sh", batch.path};
  } else if (looksLikeDosPath(first) || first.find('/') != std::string::npos) {
    HostPath hp = m.dos.resolve(first);
    if (hp.error || !isRegularFile(hp.path)) return 1;
    argv = {hp.path};
  } else {
    argv = {first};
  }
  for (size_t i = 1; i < cl.words.size(); ++i) {
    const std::string& w = cl.words[i];
    if (looksLikeDosPath(w)) {
      HostPath hp = m.dos.resolve(w);
      argv.push_back(hp.error ? w : hp.path);
    } else {
      argv.push_back(w);
    }
  }

  int out = -1;
  if (!cl.redirect.empty()) {
    out = openRedirect(m, cl);
    if (out < 0) return 1;
  }
  // A line whose port the door has closed is the child's standard input and
  // output (a protocol program speaking to the caller).
  SerialLine* line = m.idleLineForChild();
  LineHost* lineHost = line ? line->host() : nullptr;
  ChildLine child;
  bool handed = false;
  if (lineHost) {
    lineHost->discardReceived();
    handed = lineHost->beginHandover(child);
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int in = handed ? child.in : devnull;
  if (out < 0) out = handed ? ::fcntl(child.out, F_DUPFD_CLOEXEC, 0) : ::fcntl(devnull, F_DUPFD_CLOEXEC, 0);
  ConsoleDevice* console = m.console();
  // A batch file's messages never land on the sysop's drawn screen, nor on
  // the caller's line when that is where the door's own standard error goes.
  int err = console && console->interactive() ? devnull : m.childErrors >= 0 ? m.childErrors : -1;
  int status = 127;
  int64_t started = monotonicMs();
  try {
    status = spawnAndWait(m, argv, in, out, err, handed ? line : nullptr, true);
  } catch (...) {
    if (handed) lineHost->endHandover();
    ::close(out);
    ::close(devnull);
    if (m.dos.observer) m.dos.observer->commandRan(commandLine, argv, -1, monotonicMs() - started);
    throw;
  }
  if (handed) {
    lineHost->endHandover();
    for (int s = 0; s < int(kComPorts.size()); ++s) {
      if (m.uart(s) && &m.uart(s)->line() == line) m.uart(s)->clearReceive();
    }
  }
  ::close(out);
  ::close(devnull);
  if (m.dos.observer) m.dos.observer->commandRan(commandLine, argv, status, monotonicMs() - started);
  return status;
}

}  // namespace pc

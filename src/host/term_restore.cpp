#include "host/term_restore.h"

#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <initializer_list>

#include "pc/wait.h"

namespace host {

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_hangUp = 0;
volatile sig_atomic_t g_console = 0;
// Written in the SIGHUP handler: an atomic that needs no lock is safe there.
std::atomic<int64_t> g_hangUpAtMs{-1};
static_assert(std::atomic<int64_t>::is_always_lock_free);
bool g_haveModes = false;
termios g_modes;

// A slot is free while fd is -1.
struct SavedModes {
  volatile sig_atomic_t fd = -1;
  termios modes;
};
SavedModes g_lineModes[4];

void onStop(int) {
  g_stop = 1;
  pc::wakeSleeper();
}

void onHangUp(int) {
  if (!g_hangUp) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
    g_hangUpAtMs.store(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  }
  g_hangUp = 1;
  pc::wakeSleeper();
}

void onFault(int sig) {
  // Only async-signal-safe calls here.
  if (g_haveModes) ::tcsetattr(0, TCSANOW, &g_modes);
  for (const SavedModes& m : g_lineModes)
    if (m.fd >= 0) ::tcsetattr(m.fd, TCSANOW, &m.modes);
  static const char reset[] = "\x1b[0m\x1b[?25h\x1b[?1049l\r\n";
  // The length leaves out the string's closing NUL.
  if (g_console && ::isatty(1)) {
    ssize_t ignored = ::write(1, reset, sizeof reset - 1);
    (void)ignored;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

TerminalGuard::TerminalGuard() {
  if (::isatty(0) && ::tcgetattr(0, &g_modes) == 0) g_haveModes = true;
  pc::openWakePipe();
  struct sigaction stop {};
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  struct sigaction hangUp {};
  hangUp.sa_handler = onHangUp;
  sigemptyset(&hangUp.sa_mask);
  sigaction(SIGHUP, &hangUp, nullptr);
  struct sigaction fault {};
  fault.sa_handler = onFault;
  sigemptyset(&fault.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &fault, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, nullptr);
  // A log, a trace or a file list that reaches the size limit (ulimit -f)
  // loses what does not fit; the door goes on and says so, rather than
  // dying at its next write with the terminals left raw.
  sigaction(SIGXFSZ, &ign, nullptr);
  // The drop-file adapter hands the door these blocked, so that none is
  // lost between its start and these handlers: one that came meanwhile is
  // taken now.
  sigset_t held;
  sigemptyset(&held);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&held, sig);
  sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

TerminalGuard::~TerminalGuard() {
  if (g_haveModes) ::tcsetattr(0, TCSANOW, &g_modes);
}

bool TerminalGuard::stopRequested() { return g_stop != 0; }

void TerminalGuard::rememberModes(int fd, const termios& modes) {
  // Takes the first free slot; fd is set last because onFault uses a slot once its fd is not
  // negative. With all four taken, nothing is stored.
  for (SavedModes& m : g_lineModes) {
    if (m.fd < 0) {
      m.modes = modes;
      m.fd = fd;
      return;
    }
  }
}

void TerminalGuard::consoleOnStdout(bool on) { g_console = on ? 1 : 0; }

void TerminalGuard::forgetModes(int fd) {
  for (SavedModes& m : g_lineModes)
    if (m.fd == fd) m.fd = -1;
}

bool TerminalGuard::hangUpSignalled() { return g_hangUp != 0; }

long long TerminalGuard::hangUpAtMs() { return g_hangUp ? g_hangUpAtMs.load() : -1; }

}  // namespace host

// The sysop's terminal comes back as it was on every way out: the program's
// end, SIGTERM and SIGINT (which end the door in an orderly way), SIGHUP
// (the board's word that the caller is gone) and a fault.
#pragma once
#include <termios.h>

namespace host {

class TerminalGuard {
 public:
  TerminalGuard();   // saves the terminal's modes and installs the handlers
  ~TerminalGuard();  // restores the modes
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  // True once SIGTERM or SIGINT arrived.
  static bool stopRequested();
  // True once SIGHUP arrived: the caller is gone, whatever the line says.
  static bool hangUpSignalled();
  // Monotonic milliseconds of the first SIGHUP, or -1.
  static long long hangUpAtMs();
  // Modes a terminal line had before the door changed them: given back on a
  // fault too (the line gives them back itself on every other way out).
  static void rememberModes(int fd, const termios& modes);
  // The sysop's screen is drawn on standard output: a fault resets it there
  // (and only then: standard output may be the caller's line).
  static void consoleOnStdout(bool on);
  static void forgetModes(int fd);
};

}  // namespace host

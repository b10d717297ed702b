// The sysop's terminal comes back as it was on every way out: the program's
// end, SIGTERM and SIGHUP (which end the door in an orderly way) and a fault.
#pragma once

namespace host {

class TerminalGuard {
 public:
  TerminalGuard();   // saves the terminal's modes and installs the handlers
  ~TerminalGuard();  // restores the modes
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  // True once SIGTERM or SIGHUP arrived.
  static bool stopRequested();
};

}  // namespace host

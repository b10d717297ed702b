// What a test or the check puts in place of the host's, for a machine that
// is given them (Machine::useSubstitutes): how it waits, where DOS command
// lines go, and a trace of port writes. The program's own machine has none.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pc {

class Machine;

// What the machine does when the door waits with nothing to do: the host
// sleeps in poll() (Machine::waitHost); a test runs its script instead,
// and the check stops the door at the caller's first prompt.
class Idler {
 public:
  virtual ~Idler() = default;
  virtual void idle(int timeoutMs) = 0;
};

// Where a DOS command line goes: the host's command shell (batch files
// through /bin/sh, runCommandLine in shell.h); a test may script it.
class CommandShell {
 public:
  virtual ~CommandShell() = default;
  virtual int run(Machine& machine, const std::string& commandLine) = 0;
};

// Null for the host's own. The port writes are every write but the bytes
// sent, which take the short way to the line untraced; none of these is
// looked at on that short way.
struct Substitutes {
  Idler* idler = nullptr;
  CommandShell* commandShell = nullptr;
  std::vector<std::pair<uint16_t, uint8_t>>* portWrites = nullptr;
};

}  // namespace pc

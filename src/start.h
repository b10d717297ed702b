// A node's start on the host's side, in the order a real run takes it: the
// sysop's screen chosen, the log and the trace opened, the sysop's socket
// made, the drives mapped, then the lines opened (a listening line waits
// for its caller there). `yarvex --check` takes the same steps dry: each is
// tried without being made (nothing created, nothing written, no line
// taken), and the step that fails says so in the words a real start uses.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/attach_server.h"
#include "host/options.h"
#include "host/sysop_log.h"
#include "pc/machine.h"

namespace start {

enum class Mode { Real, Dry };

// Where the node stands, for what an attached sysop is told.
struct NodeState {
  bool waiting = false;  // a listening line waits for its caller
  int64_t since = 0;     // when that wait or the call began
};

// What a node's start opens, owned for the length of the run.
struct Node {
  explicit Node(pc::TimeSource& clock) : machine(clock) {}
  pc::Machine machine;
  NodeState state;
  bool useConsole = false;   // the sysop's screen drawn on this terminal
  bool quietStderr = false;  // standard error is the caller's line
  host::SysopLog log;
  std::unique_ptr<host::AttachServer> attachServer;
  std::unique_ptr<pc::SerialLine> lines[2];
};

// The sysop's screen, the log, the trace, the sysop's socket and the drives.
// -1 when they are ready; else the exit status to end with (2), after the
// one line on standard error that says what failed.
int prepare(const host::Options& options, Node& node, Mode mode);

// The lines, once prepare() is done: -1 when they are open (or, dry, would
// open); else the exit status: 2 after the line that says why, 0 when told
// to stop while waiting for a caller.
int openLines(const host::Options& options, Node& node, Mode mode);

// The trace's file, closed as the program ends; lines it lost (a reader
// that stalled, a file that could not grow) are told on standard error and
// in the log.
void closeTrace(const host::Options& options, Node& node);

}  // namespace start

#include "start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/yarvex.h"
#include "host/line_form.h"
#include "host/lines.h"
#include "host/term_restore.h"
#include "host/terminal_type.h"
#include "pc/trace.h"

namespace start {

namespace {

// Standard error is the caller's line (a board that runs the door on a pty
// or hands it a socket as every descriptor): nothing meant for the sysop
// may go there.
bool stderrIsTheLine(const host::Options& options) {
  return host::lineUsesFile(options.com[0], 2) || host::lineUsesFile(options.com[1], 2);
}

// What an attached sysop is told of the call: what main can see of the door.
host::attach::Info callInfo(pc::Machine& machine, const NodeState& state) {
  const yarvex::Activity door = yarvex::activityNow();
  host::attach::Info info;
  info.node = door.node;
  info.name = door.caller;
  info.minutesLeft = door.minutesLeft;
  info.since = state.since;
  using host::attach::Activity;
  using What = yarvex::Activity::What;
  if (state.waiting) info.activity = Activity::Waiting;
  // A port closed with DTR up is the line lent to a transfer, unless the
  // door is on its way out (every exit closes the port).
  else if (machine.endNote.reason == pc::EndReason::Unknown && machine.idleLineForChild())
    info.activity = Activity::Transfer;
  else if (door.what == What::Chat) info.activity = Activity::Chat;
  else if (door.what == What::Transfer) info.activity = Activity::Transfer;
  else if (door.what == What::Display) info.activity = Activity::Display;
  else if (door.what == What::Menu) info.activity = Activity::Menu;
  return info;
}

// Whether the sysop's screen is drawn on this terminal; false after the
// complaint when the options ask for one that cannot be.
bool chooseConsole(const host::Options& options, bool* useConsole) {
  bool stdioLine = host::usesStdio(options.com[0]) || host::usesStdio(options.com[1]);
  bool tty = ::isatty(0) && ::isatty(1);
  if (options.console == host::ConsoleKind::Tty && (stdioLine || !tty)) {
    std::fprintf(stderr, "yarvex: --console tty: %s\n",
                 stdioLine ? "standard input and output carry the line" : "standard input and output are no terminal");
    return false;
  }
  *useConsole = options.console == host::ConsoleKind::Tty ||
                (options.console == host::ConsoleKind::Automatic && tty && !stdioLine);
  std::string terminalWhy;
  if (*useConsole && !host::terminalUsable(&terminalWhy)) {
    if (options.console == host::ConsoleKind::Tty) {
      std::fprintf(stderr, "yarvex: --console tty: %s\n", terminalWhy.c_str());
      return false;
    }
    if (!stderrIsTheLine(options)) std::fprintf(stderr, "yarvex: no sysop's screen: %s\n", terminalWhy.c_str());
    *useConsole = false;
  }
  return true;
}

// The dry form of opening the log or the trace: a FIFO is not opened (that
// would end a reader waiting for its writer), so whether something reads it
// is only told as unknown.
bool canAppendDry(const char* option, const std::string& path, std::string* why) {
  bool fifo = false;
  if (!host::canAppend(path, why, &fifo)) return false;
  if (fifo)
    std::fprintf(stderr, "yarvex: %s %s: warning: a FIFO: whether something reads it shows only at the start\n", option,
                 path.c_str());
  return true;
}

// The sysop's log, when one is asked for; false after the complaint.
bool openLog(const host::Options& options, Node& node, Mode mode) {
  if (options.log.empty()) return true;
  std::string why;
  if (options.log == "-" && node.quietStderr) {
    std::fprintf(stderr, "yarvex: --log -: standard error is the caller's line\n");
    return false;
  }
  // The system's log and standard error are only connected to: the dry
  // start does that too. A file is looked at, not created.
  bool file = options.log != "-" && options.log != "syslog" && options.log != "journal";
  bool ok = mode == Mode::Dry && file ? canAppendDry("--log", options.log, &why) : node.log.open(options.log, &why);
  if (!ok) {
    std::fprintf(stderr, "yarvex: --log %s: %s\n", options.log.c_str(), why.c_str());
    return false;
  }
  node.log.nodeNumber = [] { return yarvex::activityNow().node; };
  return true;
}

// The machine's trace, when one is asked for; false after the complaint.
// Opened as the log is (host::openForAppending).
bool openTrace(const host::Options& options, Mode mode) {
  if (options.trace.empty()) return true;
  std::string why;
  if (mode == Mode::Dry) {
    if (canAppendDry("--trace", options.trace, &why)) return true;
    std::fprintf(stderr, "yarvex: --trace %s: %s\n", options.trace.c_str(), why.c_str());
    return false;
  }
  int fd = host::openForAppending(options.trace, &why);
  if (fd < 0) {
    std::fprintf(stderr, "yarvex: --trace %s: %s\n", options.trace.c_str(), why.c_str());
    return false;
  }
  pc::trace::begin(fd);
  pc::trace::line("trace of yarvex[%d]", int(::getpid()));
  return true;
}

// The sysop's socket, when one is asked for; false after its one-line
// complaint. It is taken before any line: a node already there stops this
// one before it answers a caller.
bool openSysopSocket(const host::Options& options, Node& node, Mode mode) {
  if (options.sysopSocket.empty()) return true;
  const std::string& path = options.sysopSocket;
  std::string why;
  if (mode == Mode::Dry) {
    if (host::AttachServer::canListen(path, &why)) return true;
    std::fprintf(stderr, "yarvex: --sysop-socket %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  auto server = std::make_unique<host::AttachServer>(node.machine.screen);
  if (!server->listen(path, &why)) {
    std::fprintf(stderr, "yarvex: --sysop-socket %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  server->info = [&node] { return callInfo(node.machine, node.state); };
  host::SysopLog& log = node.log;
  if (log.isOpen()) {
    server->onEvent = [&log](const std::string& what) {
      log.write(what, what.rfind("attach refused", 0) == 0 || what.rfind("attach: no descriptor", 0) == 0
                          ? host::SysopLog::Level::Warning
                          : host::SysopLog::Level::Info);
    };
    server->onKey = [&log](uint16_t word) { log.sysopKey(word); };
  }
  node.attachServer = std::move(server);
  return true;
}

bool mapDrives(const host::Options& options, Node& node) {
  for (const auto& [letter, dir] : options.drives) {
    std::string why;
    if (!node.machine.dos.mapDrive(letter, dir, &why)) {
      std::fprintf(stderr, "yarvex: --drive %c=%s: %s\n", letter, dir.c_str(), why.c_str());
      return false;
    }
  }
  node.machine.dos.adoptHostDirectory();
  return true;
}

// Where in each second this node's timers wake it: spread over the second
// by the process id, so that a board's nodes (started one after another,
// their ids in a row) do not wake in the same millisecond.
int wakePhaseMs(uint64_t pid) {
  uint64_t z = pid * 0x9E3779B97F4A7C15ull;  // splitmix64's finish
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return int((z ^ (z >> 31)) % 1000);
}

}  // namespace

int prepare(const host::Options& options, Node& node, Mode mode) {
  node.state.since = ::time(nullptr);
  node.machine.setWakePhaseMs(wakePhaseMs(uint64_t(::getpid())));
  if (!chooseConsole(options, &node.useConsole)) return 2;
  node.quietStderr = stderrIsTheLine(options);
  if (!openLog(options, node, mode) || !openTrace(options, mode)) return 2;
  if (!openSysopSocket(options, node, mode) || !mapDrives(options, node)) return 2;
  return -1;
}

int openLines(const host::Options& options, Node& node, Mode mode) {
  host::LineWait wait;
  if (host::AttachServer* server = node.attachServer.get()) {
    wait.addPollFds = [server](std::vector<pollfd>& fds) { server->addPollFds(fds); };
    wait.nextDeadlineMs = [server] { return server->nextDeadlineMs(); };
    wait.serve = [server] { server->serviceClients(); };
  }
  wait.listening = [&node](const std::string& where) {
    node.state.waiting = true;
    node.state.since = ::time(nullptr);
    node.log.write("waiting for a caller on " + where);
  };
  for (int i = 0; i < 2; ++i) {
    if (options.com[i].empty()) continue;
    std::string why;
    const std::string flag = "--com" + std::to_string(i + 1) + " " + options.com[i];
    if (mode == Mode::Dry) {
      if (host::probeLine(options.com[i], &why)) {
        host::LineForm form;
        if (host::parseLineForm(options.com[i], form, &why) && form.kind == "tcp-connect")
          std::fprintf(stderr, "yarvex: %s: warning: the connection is not tried (it would call the peer)\n",
                       flag.c_str());
        continue;
      }
      std::fprintf(stderr, "yarvex: %s: %s\n", flag.c_str(), why.c_str());
      return 2;
    }
    node.lines[i] = host::openLine(options.com[i], &why, &wait);
    node.state.waiting = false;
    if (!node.lines[i] && (host::TerminalGuard::stopRequested() || host::TerminalGuard::hangUpSignalled())) {
      std::string how = std::string(host::TerminalGuard::hangUpSignalled() ? "the board's hang-up signal (SIGHUP)"
                                                                           : "told to stop (SIGTERM or SIGINT)") +
                        " before a caller came";
      node.log.write("end: " + how, host::SysopLog::Level::Notice);
      if (node.attachServer) node.attachServer->end(how, 1000);
      return 0;
    }
    if (!node.lines[i]) {
      std::fprintf(stderr, "yarvex: %s: %s\n", flag.c_str(), why.c_str());
      node.log.write("could not open " + flag + ": " + why, host::SysopLog::Level::Error);
      return 2;
    }
    node.machine.attachLine(i, node.lines[i].get());
  }
  return -1;
}

void closeTrace(const host::Options& options, Node& node) {
  if (!pc::trace::on()) return;
  int error = 0;
  int64_t lost = pc::trace::end(&error);
  if (lost == 0) return;
  std::string what =
      "--trace " + options.trace + ": " + std::to_string(lost) + " lines lost (" + std::strerror(error) + ")";
  if (!node.quietStderr) std::fprintf(stderr, "yarvex: %s\n", what.c_str());
  node.log.write("warning: " + what, host::SysopLog::Level::Warning);
}

}  // namespace start

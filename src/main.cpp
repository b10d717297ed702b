// yarvex: the stand-in PC wired to Linux, and the door run on it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "app/yarvex.h"
#include "check.h"
#include "host/attach_client.h"
#include "host/attach_server.h"
#include "host/descriptor.h"
#include "host/fd_line.h"
#include "host/lines.h"
#include "host/ncurses_console.h"
#include "host/options.h"
#include "host/sysop_log.h"
#include "host/term_restore.h"
#include "host/terminal_type.h"
#include "pc/machine.h"
#include "pc/trace.h"

namespace {

// Standard error is the caller's line (a board that runs the door on a pty
// or hands it a socket as every descriptor): nothing meant for the sysop
// may go there.
bool stderrIsTheLine(const host::Options& options) {
  return host::lineUsesFile(options.com[0], 2) || host::lineUsesFile(options.com[1], 2);
}

std::string describeStart(const host::Options& options, std::unique_ptr<pc::SerialLine> (&lines)[2]) {
  std::string s = "start:";
  for (int i = 0; i < 2; ++i) {
    if (options.com[i].empty()) continue;
    s += " COM" + std::to_string(i + 1) + " " + options.com[i];
    if (auto* fd = dynamic_cast<host::FdLine*>(lines[i].get()))
      s += " (" + fd->peer() + (fd->charset() == host::Charset::Utf8 ? ", UTF-8" : ", CP437") + ")";
    s += ";";
  }
  if (options.com[0].empty() && options.com[1].empty()) s += " no line (a local call);";
  for (const auto& [letter, dir] : options.drives) s += std::string(" drive ") + letter + ":=" + dir + ";";
  s += " tail \"" + options.tail + "\"";
  return s;
}

// Where the node stands, for what an attached sysop is told.
struct NodeState {
  bool waiting = false;  // a listening line waits for its caller
  int64_t since = 0;     // when that wait or the call began
};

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
  else if (door.what == What::Display) info.activity = Activity::Display;
  else if (door.what == What::Menu) info.activity = Activity::Menu;
  return info;
}

// The sysop's socket, or null after its one-line complaint.
std::unique_ptr<host::AttachServer> openSysopSocket(const std::string& path, pc::Machine& machine,
                                                    const NodeState& state, host::SysopLog& log) {
  auto server = std::make_unique<host::AttachServer>(machine.screen);
  std::string why;
  if (!server->listen(path, &why)) {
    std::fprintf(stderr, "yarvex: --sysop-socket %s: %s\n", path.c_str(), why.c_str());
    return nullptr;
  }
  server->info = [&machine, &state] { return callInfo(machine, state); };
  if (log.isOpen()) {
    server->onEvent = [&log](const std::string& what) {
      log.write(what, what.rfind("attach refused", 0) == 0 || what.rfind("attach: no descriptor", 0) == 0
                          ? host::SysopLog::Level::Warning
                          : host::SysopLog::Level::Info);
    };
    server->onKey = [&log](uint16_t word) { log.sysopKey(word); };
  }
  return server;
}

host::EndFacts endFacts(const pc::RunResult& result, const host::SysopLog& log,
                        std::unique_ptr<pc::SerialLine> (&lines)[2]) {
  host::EndFacts facts;
  for (auto& line : lines)
    if (auto* fd = dynamic_cast<host::FdLine*>(line.get()); fd && fd->stalled())
      facts.stalledSeconds = fd->stallSeconds();
  facts.hangUpSignal = host::TerminalGuard::hangUpSignalled();
  facts.stopSignal = host::TerminalGuard::stopRequested();
  facts.unhandledFailure = result.ending == pc::Ending::FailedWithoutHandler ? result.failure : 0;
  facts.note = pc::machine().endNote;
  facts.lastFile = log.lastFile();
  return facts;
}

void logEnd(host::SysopLog& log, const std::string& lastScreen, const host::EndFacts& facts) {
  if (!log.isOpen()) return;
  size_t from = 0;
  for (size_t nl; (nl = lastScreen.find('\n', from)) != std::string::npos; from = nl + 1)
    log.write("screen| " + lastScreen.substr(from, nl - from), host::SysopLog::Level::Debug);
  log.write("end: " + host::describeEnd(facts),
            facts.unhandledFailure ? host::SysopLog::Level::Error : host::SysopLog::Level::Notice);
}

// Lines open before the door starts; a listening line waits for its
// caller, the sysop's socket answered meanwhile (the node shows as
// waiting). The program's exit status when it ends here, else -1.
int openLines(const host::Options& options, pc::Machine& machine, host::AttachServer* attachServer, NodeState& state,
              host::SysopLog& log, std::unique_ptr<pc::SerialLine> (&lines)[2]) {
  host::LineWait wait;
  if (attachServer) {
    wait.addPollFds = [attachServer](std::vector<pollfd>& fds) { attachServer->addPollFds(fds); };
    wait.serve = [attachServer, &machine] { attachServer->serviceWhileChildRuns(machine.screen); };
  }
  wait.listening = [&](const std::string& where) {
    state.waiting = true;
    state.since = ::time(nullptr);
    log.write("waiting for a caller on " + where);
  };
  for (int i = 0; i < 2; ++i) {
    if (options.com[i].empty()) continue;
    std::string why;
    lines[i] = host::openLine(options.com[i], &why, &wait);
    state.waiting = false;
    if (!lines[i] && (host::TerminalGuard::stopRequested() || host::TerminalGuard::hangUpSignalled())) {
      std::string how = std::string(host::TerminalGuard::hangUpSignalled() ? "the board's hang-up signal (SIGHUP)"
                                                                           : "told to stop (SIGTERM or SIGINT)") +
                        " before a caller came";
      log.write("end: " + how, host::SysopLog::Level::Notice);
      if (attachServer) attachServer->end(how, 1000);
      return 0;
    }
    if (!lines[i]) {
      std::fprintf(stderr, "yarvex: --com%d %s: %s\n", i + 1, options.com[i].c_str(), why.c_str());
      log.write("could not open --com" + std::to_string(i + 1) + " " + options.com[i] + ": " + why,
                host::SysopLog::Level::Error);
      return 2;
    }
    machine.attachLine(i, lines[i].get());
  }
  return -1;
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

// The sysop's log, when one is asked for; false after the complaint.
bool openLog(const host::Options& options, bool quietStderr, host::SysopLog& log) {
  if (options.log.empty()) return true;
  std::string why;
  if (options.log == "-" && quietStderr) {
    std::fprintf(stderr, "yarvex: --log -: standard error is the caller's line\n");
    return false;
  }
  if (!log.open(options.log, &why)) {
    std::fprintf(stderr, "yarvex: --log %s: %s\n", options.log.c_str(), why.c_str());
    return false;
  }
  log.nodeNumber = [] { return yarvex::activityNow().node; };
  return true;
}

// The machine's trace, when one is asked for; false after the complaint.
// Opened as the log is (host::openForAppending).
bool openTrace(const host::Options& options) {
  if (options.trace.empty()) return true;
  std::string why;
  int fd = host::openForAppending(options.trace, &why);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!f) {
    if (fd >= 0) {
      why = std::strerror(errno);
      ::close(fd);
    }
    std::fprintf(stderr, "yarvex: --trace %s: %s\n", options.trace.c_str(), why.c_str());
    return false;
  }
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  pc::trace::sink = f;
  pc::trace::line("trace of yarvex[%d]", int(::getpid()));
  return true;
}

void closeTrace() {
  if (!pc::trace::sink) return;
  pc::trace::line("end");
  std::fclose(pc::trace::sink);
  pc::trace::sink = nullptr;
}

// Descriptors 0 to 2 that the board left closed are /dev/null: nothing
// the door opens later (the log, the caller's socket) may land there, where
// a batch file's output would reach it.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  host::Options options;
  int status = host::parseOptions(argc, argv, options);
  if (status >= 0) return status;
  if (!options.attach.empty()) return host::attachTo(options.attach);
  if (!options.nodes.empty()) return host::printNodes(options.nodes);
  if (options.check) return check::run(options);

  // The signals are the door's from here on: whatever it waits for, SIGTERM,
  // SIGINT and SIGHUP end it in order, with the terminals given back.
  host::TerminalGuard guard;

  bool useConsole = false;
  if (!chooseConsole(options, &useConsole)) return 2;
  const bool quietStderr = stderrIsTheLine(options);

  host::SysopLog log;
  if (!openLog(options, quietStderr, log) || !openTrace(options)) return 2;
  struct TraceCloser {
    ~TraceCloser() { closeTrace(); }
  } traceCloser;
  // What the board's files make the door do without a word to the caller
  // (a local call on a node with a line) is the sysop's to hear of.
  for (const std::string& w : check::startWarnings(options)) {
    if (!quietStderr) std::fprintf(stderr, "yarvex: %s\n", w.c_str());
    log.write("warning: " + w, host::SysopLog::Level::Warning);
  }

  pc::HostClock clock;
  pc::Machine machine(clock);
  NodeState state;
  state.since = ::time(nullptr);
  // The sysop's socket is taken before any line: a node already there stops
  // this one before it answers a caller.
  std::unique_ptr<host::AttachServer> attachServer;
  if (!options.sysopSocket.empty() && !(attachServer = openSysopSocket(options.sysopSocket, machine, state, log)))
    return 2;
  for (const auto& [letter, dir] : options.drives) {
    std::string why;
    if (!machine.dos.mapDrive(letter, dir, &why)) {
      std::fprintf(stderr, "yarvex: --drive %c=%s: %s\n", letter, dir.c_str(), why.c_str());
      return 2;
    }
  }
  machine.dos.adoptHostDirectory();

  std::unique_ptr<pc::SerialLine> lines[2];
  if (int ended = openLines(options, machine, attachServer.get(), state, log, lines); ended >= 0) return ended;
  state.since = ::time(nullptr);
  log.write(describeStart(options, lines));
  if (log.isOpen()) machine.dos.observer = &log;

  // Batch files write their complaints to the log, or nowhere, when standard
  // error is the caller's line.
  host::Descriptor devNull(quietStderr ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  if (quietStderr) machine.childErrors = log.descriptor() > 2 ? log.descriptor() : devNull.get();

  pc::setMachine(&machine);
  machine.ansi.setEnabled(options.ansiSys);
  machine.setShellProgram(options.shell);
  machine.setCommandTail(options.tail);
  // SIGHUP drops every line's carrier: the door sees the caller gone and
  // takes its "Lost Carrier!" way out. With no line to lose, or should the
  // door still run a few seconds later, it ends as on SIGTERM.
  const bool anyLine = lines[0] || lines[1];
  machine.stopRequested = [anyLine] {
    if (host::TerminalGuard::stopRequested()) return true;
    long long at = host::TerminalGuard::hangUpAtMs();
    return at >= 0 && (!anyLine || pc::monotonicMs() - at > 3000);
  };

  std::unique_ptr<host::NcursesConsole> console;
  if (useConsole) {
    console = std::make_unique<host::NcursesConsole>();
    host::TerminalGuard::consoleOnStdout(true);
    if (log.isOpen()) console->onKey = [&log](uint16_t word) { log.sysopKey(word); };
    machine.setConsole(console.get());
  }
  host::ConsoleSet consoles;
  if (attachServer) {
    consoles.add(attachServer.get());
    if (console) consoles.add(console.get());
    machine.setConsole(&consoles);
  }

  pc::RunResult result = pc::runProgram([] { yarvex::MAIN(); });

  machine.flushAll(2000);
  std::string lastScreen = host::screenText(machine.screen, 23);
  const host::EndFacts facts = endFacts(result, log, lines);
  if (attachServer) {
    attachServer->end(host::describeEnd(facts), 1000);
    machine.setConsole(console.get());
  }
  if (console) {
    console->finish(machine.screen);
    machine.setConsole(nullptr);
    console.reset();
  } else if (!quietStderr && options.log != "-") {
    std::fwrite(lastScreen.data(), 1, lastScreen.size(), stderr);
  }
  if (result.ending == pc::Ending::FailedWithoutHandler && !quietStderr)
    std::fprintf(stderr, "yarvex: run-time failure %d\n", result.failure);
  logEnd(log, lastScreen, facts);
  machine.dos.observer = nullptr;
  for (int i = 0; i < 2; ++i) machine.attachLine(i, nullptr);
  pc::setMachine(nullptr);
  return 0;
}

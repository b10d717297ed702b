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
#include "start.h"

namespace {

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

host::EndFacts endFacts(const pc::RunResult& result, const host::SysopLog& log,
                        std::unique_ptr<pc::SerialLine> (&lines)[2]) {
  host::EndFacts facts;
  for (auto& line : lines) {
    auto* fd = dynamic_cast<host::FdLine*>(line.get());
    if (fd && fd->stalled()) facts.stalledSeconds = fd->stallSeconds();
    if (fd && facts.lineDropped.empty()) facts.lineDropped = fd->dropReason();
  }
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

  pc::HostClock clock;
  start::Node node(clock);
  struct TraceCloser {  // on every way out, a start that fails after the trace opened included
    const host::Options& options;
    start::Node& node;
    ~TraceCloser() { start::closeTrace(options, node); }
  } traceCloser{options, node};
  if (int ended = start::prepare(options, node, start::Mode::Real); ended >= 0) return ended;
  pc::Machine& machine = node.machine;
  host::SysopLog& log = node.log;
  const bool quietStderr = node.quietStderr;
  // What the board's files make the door do without a word to the caller
  // (a local call on a node with a line) is the sysop's to hear of.
  for (const std::string& w : check::startWarnings(options)) {
    log.write("warning: " + w, host::SysopLog::Level::Warning);
    if (!quietStderr) std::fprintf(stderr, "yarvex: %s\n", w.c_str());
  }
  if (int ended = start::openLines(options, node, start::Mode::Real); ended >= 0) return ended;
  node.state.since = ::time(nullptr);
  std::unique_ptr<pc::SerialLine>(&lines)[2] = node.lines;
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
  // takes its "Lost Carrier!" way out. With no line to lose, once the door
  // is on its way out already (its pauses there look at no carrier: the
  // error trap's five seconds), or should it still run a few seconds later,
  // it ends as on SIGTERM.
  const bool anyLine = lines[0] || lines[1];
  machine.stopRequested = [anyLine, &machine] {
    if (host::TerminalGuard::stopRequested()) return true;
    long long at = host::TerminalGuard::hangUpAtMs();
    return at >= 0 && (!anyLine || machine.endNote.reason != pc::EndReason::Unknown || pc::monotonicMs() - at > 3000);
  };

  std::unique_ptr<host::NcursesConsole> console;
  if (node.useConsole) {
    console = std::make_unique<host::NcursesConsole>();
    host::TerminalGuard::consoleOnStdout(true);
    if (log.isOpen()) console->onKey = [&log](uint16_t word) { log.sysopKey(word); };
    machine.setConsole(console.get());
  }
  host::ConsoleSet consoles;
  host::AttachServer* attachServer = node.attachServer.get();
  if (attachServer) {
    consoles.add(attachServer);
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
  if (std::string lost = log.lossReport(); !lost.empty() && !quietStderr && options.log != "-")
    std::fprintf(stderr, "yarvex: --log %s: %s\n", options.log.c_str(), lost.c_str());
  machine.dos.observer = nullptr;
  for (int i = 0; i < 2; ++i) machine.attachLine(i, nullptr);
  pc::setMachine(nullptr);
  return 0;
}

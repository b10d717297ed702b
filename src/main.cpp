// yarvex: the stand-in PC wired to Linux, and the door run on it.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "app/yarvex.h"
#include "host/lines.h"
#include "host/ncurses_console.h"
#include "host/options.h"
#include "host/term_restore.h"
#include "pc/machine.h"

int main(int argc, char** argv) {
  host::Options options;
  int status = host::parseOptions(argc, argv, options);
  if (status >= 0) return status;

  bool stdioLine = host::usesStdio(options.com[0]) || host::usesStdio(options.com[1]);
  bool tty = ::isatty(0) && ::isatty(1);
  if (options.console == host::ConsoleKind::Tty && (stdioLine || !tty)) {
    std::fprintf(stderr, "yarvex: --console tty: %s\n",
                 stdioLine ? "standard input and output carry the line" : "standard input and output are no terminal");
    return 2;
  }
  bool useConsole = options.console == host::ConsoleKind::Tty ||
                    (options.console == host::ConsoleKind::Automatic && tty && !stdioLine);

  pc::HostClock clock;
  pc::Machine machine(clock);
  for (const auto& [letter, dir] : options.drives) {
    std::string why;
    if (!machine.dos.mapDrive(letter, dir, &why)) {
      std::fprintf(stderr, "yarvex: --drive %c=%s: %s\n", letter, dir.c_str(), why.c_str());
      return 2;
    }
  }
  machine.dos.adoptHostDirectory();

  // Lines open before the door starts; a listening line waits for its caller.
  std::unique_ptr<pc::SerialLine> lines[2];
  for (int i = 0; i < 2; ++i) {
    if (options.com[i].empty()) continue;
    std::string why;
    lines[i] = host::openLine(options.com[i], &why);
    if (!lines[i]) {
      std::fprintf(stderr, "yarvex: --com%d %s: %s\n", i + 1, options.com[i].c_str(), why.c_str());
      return 2;
    }
    machine.attachLine(i, lines[i].get());
  }

  host::TerminalGuard guard;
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
    machine.setConsole(console.get());
  }

  pc::RunResult result = pc::runProgram([] { yarvex::MAIN(); });

  machine.flushAll(2000);
  if (console) {
    console->finish(machine.screen);
    machine.setConsole(nullptr);
    console.reset();
  } else {
    std::string text = host::screenText(machine.screen, 23);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  if (result.ending == pc::Ending::FailedWithoutHandler)
    std::fprintf(stderr, "yarvex: run-time failure %d\n", result.failure);
  for (int i = 0; i < 2; ++i) machine.attachLine(i, nullptr);
  pc::setMachine(nullptr);
  return 0;
}

// Draws known text, colours, CP437 glyphs and two status rows through the
// console writer on the sysop's real terminal, then logs the code of every
// key that arrives (one decimal number a line) until q is pressed.
#include <cstdio>
#include <string>

#include "console/console.h"
#include "host/ncurses_console.h"
#include "host/term_restore.h"
#include "pc/machine.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: console_probe KEYLOG\n");
    return 2;
  }
  std::FILE* log = std::fopen(argv[1], "w");
  if (!log) return 2;
  pc::HostClock clock;
  pc::Machine machine(clock);
  pc::setMachine(&machine);
  host::TerminalGuard guard;
  host::NcursesConsole console;
  machine.setConsole(&console);
  // Its terminal gone (tmux ended), the probe ends as the door does.
  machine.stopRequested = [] { return host::TerminalGuard::stopRequested() || host::TerminalGuard::hangUpSignalled(); };

  int16_t row, col;
  console::LOCALWRITE(
      "\x1b[0;1;33mYELLOW \x1b[0;1;36mCYAN \x1b[0;1;31mRED \x1b[0;32;44mGREEN-ON-BLUE "
      "\x1b[0;37;41mGREY-ON-RED\x1b[0m\r\n",
      row, col);
  console::LOCALWRITE("Glyphs: \xC9\xCD\xBB\xB0\xB1\xB2\xDB\x03\x18\x19 end\r\n", row, col);
  pc::Regs r;
  r.setAh(0x06);
  r.setAl(0);
  r.setBh(0x70);
  r.cx = 23 << 8;
  r.dx = 24 << 8 | 79;
  pc::intr(0x10, r);
  pc::locate(24, 1);
  console::STATUSWRITE("STATUS ROW 24");
  pc::locate(25, 1);
  console::STATUSWRITE(std::string("STATUS ROW 25 [\x18\x19]"));
  pc::locate(row, col);
  console::LOCALWRITE("Press keys, q to end\r\n", row, col);
  pc::runProgram([&] {
    for (;;) {
      int16_t k = console::KEYREAD();
      std::fprintf(log, "%d\n", k);
      std::fflush(log);
      console::LOCALWRITE("key " + std::to_string(k) + "\r\n", row, col);
      if (k == 'q') break;
    }
  });
  console.finish(machine.screen);
  machine.setConsole(nullptr);
  pc::setMachine(nullptr);
  std::fclose(log);
  return 0;
}

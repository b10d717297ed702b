#include "console/console.h"
#include "door/core/door.h"
#include "door/core/numbers.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/keys.h"

namespace door {

namespace {

void errorTrapHandler(int number) { ERRORTRAP(number); }

// The break keys' trap: nothing happens.
void ignoreBreak() {}

}  // namespace

int16_t openCallersPort() {
  // COMOPEN counts ports from 0, so port 1 is passed as 0. The rate is cut to 16 bits: 115200 is
  // passed as 49664.
  int16_t result = serial::COMOPEN(int16_t(DOORINFO.comPort - 1), uint16_t(DOORINFO.dteRate & 0xFFFF), 0, 0);
  if (result == 0) {
    result = serial::COMSETUP(0, 8);
    if (result != 0) serial::COMCLOSE();
  }
  return result;
}

void portFailure() {
  pc::noteEnd(pc::EndReason::PortFailure);
  term::localWrite(core.crlf + core.crlf + "Could Not Initialize Communications Port" + core.crlf);
  closeAndEnd();
}

void OPENCONFIG(const std::string& name) {
  // Set before the first file is touched, so that failures in the reads below reach ERRORTRAP.
  pc::onRuntimeError(&errorTrapHandler);
  if (FILEMISSING(name) != 0) {
    pc::noteEnd(pc::EndReason::CouldNotRead, 0, name);
    term::localWrite(core.crlf + core.crlf + "Could Not Read " + name);
    PAUSE(5);
    pc::endProgram();
  }
  // Left open on purpose: later settings are read on from the fourth value.
  core.configFile = pc::File::open(name);
  DOORINFO.bbsPath = core.configFile->lineInput();
  DOORINFO.bbsName = core.configFile->lineInput();
  int16_t type = toInt16(core.configFile->inputNumber());
  // Any type other than 1 selects the ZEL readers.
  DOORINFO.isPcBoard = type == 1 ? 1 : 0;
}

void DOORINIT() {
  core.crlf = "\r\n";
  core.expiredText = core.crlf + core.crlf + "Your Time Has Expired!" + core.crlf;
  core.warningText = core.crlf + "You Have Less Than 5 Minutes Left!" + core.crlf + core.crlf;
  core.clearText = "\x1b[2J";
  core.lineCount = 0;
  core.warnState = 0;
  DOORINFO.lowerCaseOk = 0;

  pc::clearWholeScreen();
  pc::viewPrint(1, 23);
  int16_t row, col;
  console::LOCALWRITE(term::colour::kNormal, row, col);
  pc::locate(row, col);
  pc::cursorShape(5, 7);
  pc::cursorVisible(true);

  DOORINFO.now = GETTIME();
  DOORINFO.startTime = DOORINFO.now;
  core.logonTime = timeOfDay().substr(0, 5);

  const bool pcb = DOORINFO.isPcBoard == 1;
  if (READBBSCONFIG() != 0) {
    pc::noteEnd(pc::EndReason::CouldNotRead, 0, pcb ? "PCBOARD.DAT" : "ZELBBS.CNF");
    term::localWrite(core.crlf + core.crlf + (pcb ? "Could Not Read PCBOARD.DAT" : "Could Not Read ZELBBS.CNF") +
                     core.crlf);
    pc::endProgram();
  }
  if (READDROPFILE() != 0) {
    pc::noteEnd(pc::EndReason::CouldNotRead, 0, pcb ? "PCBOARD.SYS" : "DOOR.SYS");
    term::localWrite(core.crlf + core.crlf + (pcb ? "Could Not Read PCBOARD.SYS" : "Could Not Read DOOR.SYS") +
                     core.crlf);
    pc::endProgram();
  }

  if (core.localMode == 0 && openCallersPort() != 0) portFailure();

  term::STATUSLINE(0);

  // Ctrl-C and Ctrl-Break (Ctrl and Scroll Lock), alone and with the right
  // Shift held too, would break into DOS: the door keeps them.
  for (uint8_t held : {pc::shift::kCtrl, uint8_t(pc::shift::kCtrl | pc::shift::kRightShift)})
    for (uint8_t scan : {pc::key::scanOf(pc::key::kCtrlC), pc::key::kScrollLockScan})
      pc::trapKey(held, scan, &ignoreBreak);

  term::CLEARSCREEN();
}

}  // namespace door

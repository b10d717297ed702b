/*
 * Ends the run by several routes that meet in closeAndEnd. RETURNTOBBS and FATALEXIT show a text
 * on both sides through leaveWith, while LOSTCARRIER closes the port first and then goes on as a
 * local call. ERRORTRAP writes to the local screen only and skips leaveWith.
 */
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"

namespace door {

namespace {

// The common end of RETURNTOBBS and FATALEXIT: workText is shown.
[[noreturn]] void leaveWith(const std::string& text) {
  term::SENDANSI(term::colour::kNormal);
  DOORINFO.workText = text;
  term::toCaller(DOORINFO.workText);
  pc::textColor(14, 0);
  term::localWrite(DOORINFO.workText);
  PAUSE(1);
  if (core.localMode == 0) serial::COMCLOSE();
  pc::viewPrint(1, 25);
  closeAndEnd();
}

}  // namespace

void closeAndEnd() {
  core.configFile.reset();
  pc::closeAllFiles();
  pc::endProgram();
}

void RETURNTOBBS() {
  pc::noteEnd(pc::EndReason::Quit);
  leaveWith(core.crlf + core.crlf + "Returning to " + DOORINFO.bbsName + "." + core.crlf);
}

void FATALEXIT(const std::string& message) {
  pc::noteEnd(pc::EndReason::Refused);
  leaveWith(message);
}

void LOSTCARRIER() {
  pc::noteEnd(pc::EndReason::CarrierLost);
  term::localWrite(core.crlf + core.crlf + "Lost Carrier!" + core.crlf + core.crlf);
  serial::COMCLOSE();
  // Keeps leaveWith from closing the port a second time.
  core.localMode = 1;
  RETURNTOBBS();
}

void ERRORTRAP(int number) {
  pc::noteEnd(pc::EndReason::RuntimeFailure, number);
  pc::clearViewport();
  // A number that is not negative gets a leading blank in place of a sign: 53 is shown as " 53".
  std::string shown = number >= 0 ? " " + std::to_string(number) : std::to_string(number);
  term::localWrite(core.crlf + core.crlf + "Error in Module ZELTRIX. Error # = " + shown + core.crlf + core.crlf);
  PAUSE(5);
  if (core.localMode == 0) serial::COMCLOSE();
  closeAndEnd();
}

}  // namespace door

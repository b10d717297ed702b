// Dual output: everything for the caller also on the sysop's screen.
#include "console/console.h"
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace term {

// Sends text to the caller and to the sysop's screen alike; in local mode the caller's half does
// nothing. NEWLINES also drives paging: MORECHECK after each line may prompt through SENDLINE, so
// output can pause in the middle of a call.
TermState term;

namespace {
constexpr int16_t kBell = 7;
constexpr int16_t kFormFeed = 12;

}  // namespace

void toCaller(const std::string& text) {
  if (door::core.localMode == 0) serial::COMPUTSTR(text);
}

void toCaller(uint8_t ch) {
  if (door::core.localMode == 0) serial::COMPUTCHAR(ch);
}

void localWrite(const std::string& text) {
  int16_t row, col;
  console::LOCALWRITE(text, row, col);
  pc::locate(row, col);
}

void SENDLINE(const std::string& text, int16_t bellFlag, int16_t newlineFlag) {
  toCaller(text);
  localWrite(text);
  if (newlineFlag == 1) NEWLINES(1);
  if (bellFlag == 1) toCaller(uint8_t(kBell));
}

void SENDANSI(const std::string& sequence) {
  if (door::DOORINFO.ansiOn == 0) return;
  toCaller(sequence);
  localWrite(sequence);
}

void NEWLINES(int16_t count) {
  // The test comes last, so a count of 0 or less still gives one line.
  do {
    toCaller(door::core.crlf);
    localWrite(door::core.crlf);
    MORECHECK();
    --count;
  } while (count > 0);
}

void BACKSPACE(int16_t count) {
  std::string erase;
  for (int i = 0; i < (count < 1 ? 1 : count); ++i) erase += kEraseUnit;
  localWrite(erase);
  toCaller(erase);
}

void CLEARSCREEN() {
  pc::clearViewport();
  pc::locate(1, 1);
  // Does not go through SENDANSI, because a caller without ANSI gets a form feed instead of
  // nothing.
  if (door::DOORINFO.ansiOn != 0) toCaller(door::core.clearText);
  else toCaller(uint8_t(kFormFeed));
}

}  // namespace term

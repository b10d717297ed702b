// Line counting, the More prompt and the any-key prompt.
#include "console/console.h"
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace term {

namespace {

// Counts the lines sent and, when a page is full, holds the output until a key answers. MORECHECK
// runs at each line end; its answers only set flags in term, so stopping or repeating the text is
// left to the code that sends it. ANYKEY is the simpler prompt, used when promptMode asks for it.
// Both erase their prompt afterwards.
const std::string kMoreAnsi =
    "\x1b[1;31;40mMORE - \x1b[33m[\x1b[31mY\x1b[33m]es, [\x1b[31mN\x1b[33m]o, [\x1b[31mC\x1b[33m]ontinous, "
    "[\x1b[31mR\x1b[33m]edisplay\x1b[0m ";
const std::string kMorePlain = "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay ";
const std::string kAnyKeyAnsi = "\x1b[1;33;40mPress [\x1b[31mAny Key\x1b[33m] To Continue\x1b[0m ";
const std::string kAnyKeyPlain = "Press [Any Key] To Continue ";
using keycode::kCtrlK, keycode::kCtrlX, keycode::kEnter;

}  // namespace

void MORECHECK() {
  ++door::core.lineCount;

  if (isOutputSysopKey(console::KEYPEEK())) GETKEY();

  if (door::core.lineCount < door::DOORINFO.pageLength) return;

  door::core.lineCount = 0;
  // A page length of 0 passes the test above on every line, and this turns it into output without
  // prompts.
  if (door::DOORINFO.pageLength == 0) term.continuousMode = true;

  // A waiting key is taken whatever it is, but only Ctrl-K or Ctrl-X brings the prompts back.
  if (term.continuousMode && serial::INPUTWAITING() != 0) {
    int16_t taken = 0;
    if (console::KEYPEEK() != 0) taken = console::KEYREAD();
    if (door::core.localMode == 0 && serial::COMEMPTY() == 0) taken = serial::COMGETCHAR();
    if (taken == kCtrlK || taken == kCtrlX) term.continuousMode = false;
  }
  if (term.continuousMode) return;

  door::DOORINFO.lastActivity = door::GETTIME();
  if (!term.pagingOn) return;

  pc::cursorVisible(true);
  if (term.promptMode == kAnyKeyPrompt) {
    ANYKEY();
    pc::cursorVisible(false);
    return;
  }

  SENDLINE(door::DOORINFO.ansiOn != 0 ? kMoreAnsi : kMorePlain, 0, 0);
  int16_t key;
  for (;;) {
    door::IDLECHECK();
    key = GETKEY();
    if (key == kEnter || key == 'Y' || key == 'N' || key == 'C' || key == ' ' || key == 'R') break;
  }
  // 45 is the length of kMorePlain; the colour codes in kMoreAnsi take up no columns, so both
  // forms need the same count.
  if (door::DOORINFO.ansiOn != 0) SENDANSI("\x1b[45D\x1b[K");
  else BACKSPACE(45);
  SENDANSI(colour::kNormal);
  if (key == 'N') {
    NEWLINES(1);
    term.stopRequested = true;
    term.continuousMode = false;
  } else if (key == 'C') {
    term.continuousMode = true;
  } else if (key == 'R') {
    term.redisplayRequested = true;
  }
  pc::cursorVisible(false);
}

void ANYKEY() {
  SENDLINE(door::DOORINFO.ansiOn != 0 ? kAnyKeyAnsi : kAnyKeyPlain, 0, 0);
  door::DOORINFO.lastActivity = door::GETTIME();
  for (;;) {
    door::IDLECHECK();
    int16_t key = GETKEY();
    if ((key >= 32 && key <= 126) || key == kCtrlK || key == kCtrlX || key == kEnter) break;
  }
  // 28 is the visible length of the any-key prompt, in either form.
  if (door::DOORINFO.ansiOn != 0) SENDANSI("\x1b[28D\x1b[K");
  else BACKSPACE(28);
  SENDANSI(colour::kNormal);
}

}  // namespace term

// Key input: GETKEY with the sysop's keys, and GETLINE.
#include "pc/keys.h"

#include "console/console.h"
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/ascii.h"
#include "pc/pc.h"

namespace term {

namespace {

int16_t upper(int16_t c) { return c >= 0 && c < 256 ? int16_t(uint8_t(pc::ascii::upper(char(c)))) : c; }

int16_t adjustMinutes(int16_t by) {
  int v = door::DOORINFO.minutesAdjust + by;
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return int16_t(v);
}

}  // namespace

int16_t GETKEY() {
  CLOCKUPDATE();
  door::TIMELEFT();
  const bool keepCase = door::DOORINFO.lowerCaseOk != 0 || term.chatActive;
  if (door::core.localMode == 0) {
    if (serial::COMEMPTY() == 0) {
      int16_t c = serial::COMGETCHAR();
      if (c <= 0) return 0;
      return keepCase ? c : upper(c);
    }
    // A wait that finds nothing also watches the carrier.
    serial::CARRIERCHECK();
  }
  if (console::KEYPEEK() == 0) return 0;
  return sysopKey(console::KEYREAD());
}

int16_t sysopKey(int16_t k) {
  using pc::key::doorCode;
  const bool keepCase = door::DOORINFO.lowerCaseOk != 0 || term.chatActive;
  switch (k) {
    case keycode::kEscape: return keycode::kEscape;
    case doorCode(pc::key::kF5): DOSSHELL(); return keycode::kEnter;
    case doorCode(pc::key::kF8):
      pc::noteEnd(pc::EndReason::ThrownOut);
      SENDANSI(colour::kError);
      SENDLINE(door::core.crlf + door::core.crlf + "Returning You To The BBS", 1, 1);
      door::PAUSE(2);
      door::RETURNTOBBS();
    case doorCode(pc::key::kF10):
      if (!term.chatActive) {
        CHATMODE();
        return keycode::kEnter;
      }
      return 0;
    case doorCode(pc::key::kCtrlF10): return doorCode(pc::key::kCtrlF10);
    case doorCode(pc::key::kHome): STATUSLINE(0); return keycode::kStatusRedrawn;
    case doorCode(pc::key::kEnd): STATUSLINE(2); return keycode::kStatusRedrawn;
    case doorCode(pc::key::kPgDn): STATUSLINE(4); return keycode::kStatusRedrawn;
    case doorCode(pc::key::kUp): door::DOORINFO.minutesAdjust = adjustMinutes(5); return 0;
    case doorCode(pc::key::kDown): door::DOORINFO.minutesAdjust = adjustMinutes(-5); return 0;
    default: return keepCase ? k : upper(k);
  }
}

bool isOutputSysopKey(int16_t peeked) {
  using namespace pc::key;
  uint8_t scan = scanOf(uint16_t(peeked));
  return peeked != 0 && (scan == scanOf(kHome) || scan == scanOf(kPgUp) || scan == scanOf(kEnd) ||
                         scan == scanOf(kPgDn) || fNumber(uint16_t(scan << 8)) != 0);
}

// A caller who reads slowly, or not at all, holds the door's output back:
// meanwhile the sysop's keys act as at a line end, the status clock runs,
// and the time limit and the idle limit (four minutes of a wait that never
// ends) still end the call.
bool whileSendWaits(bool first) {
  if (term.inSendWait) return false;
  term.inSendWait = true;
  struct Leave {
    ~Leave() { term.inSendWait = false; }
  } leave;
  door::DOORINFO.now = door::GETTIME();
  if (first) term.sendWaitSince = door::DOORINFO.now;
  CLOCKUPDATE();
  door::TIMELEFT();
  const int32_t held = door::secondsBetween(door::DOORINFO.now, term.sendWaitSince);
  if (held > door::kIdleSeconds) door::idleOut();
  pc::setTimer(pc::Timer::HeldOutput, door::kIdleSeconds + 1 - held);
  // The keys a line end serves, and the time keys.
  int16_t peeked = console::KEYPEEK();
  uint8_t scan = pc::key::scanOf(uint16_t(peeked));
  if (isOutputSysopKey(peeked) ||
      (peeked != 0 && (scan == pc::key::scanOf(pc::key::kUp) || scan == pc::key::scanOf(pc::key::kDown))))
    sysopKey(console::KEYREAD());
  return true;
}

void GETLINE(std::string& buffer, char maskChar) {
  SENDANSI(colour::kTyped);
  const size_t maximum = buffer.size();
  size_t count = 0;
  door::DOORINFO.lastActivity = door::GETTIME();
  for (;;) {
    int16_t k;
    while ((k = GETKEY()) == 0) door::IDLECHECK();
    if (k == keycode::kStatusRedrawn) {
      SENDANSI(colour::kTyped);
      continue;
    }
    if (k == keycode::kEnter) break;
    if (k == keycode::kBackspace) {
      if (count > 0) {
        BACKSPACE(1);
        --count;
        buffer[count] = ' ';
      }
      continue;
    }
    if (k >= 32 && k <= 126 && count < maximum) {
      char c = char(k);
      if (door::DOORINFO.lowerCaseOk != 1) c = pc::ascii::upper(c);
      buffer[count] = c;
      char echo = maskChar ? maskChar : c;
      localWrite(std::string(1, echo));
      toCaller(uint8_t(echo));
      ++count;
    }
  }
  buffer = door::TRIMNUL(buffer);
  NEWLINES(1);
}

}  // namespace term

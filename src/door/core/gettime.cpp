#include <cmath>
#include <cstdio>

#include "door/core/door.h"
#include "door/core/numbers.h"
#include "door/serial/uart.h"
#include "door/term/term.h"

namespace door {

namespace {

// Days in the year before each month (1-12), less one: a date's day
// number is this plus its day of the month.
constexpr int32_t kMonthTable[13] = {0, -1, 30, 58, 89, 119, 150, 180, 211, 242, 272, 303, 333};

// Clamps where toInt16 would fail: 40000 becomes 32767.
int16_t saturate16(double v) {
  double r = roundHalfEven(v);
  if (r > 32767.0) return 32767;
  if (r < -32768.0) return -32768;
  return int16_t(r);
}

// Text sent as SENDLINE sends it, without its bell and line-end options.
void sendBothSides(const std::string& text) {
  term::toCaller(text);
  term::localWrite(text);
}

}  // namespace

int32_t GETTIME() {
  pc::DateTime t = pc::localDateTime();
  int32_t y = t.year - 1980;
  int month = t.month < 1 || t.month > 12 ? 1 : t.month;
  int32_t d = kMonthTable[month] + t.day;
  if (y % 4 == 0 && month > 2) d += 1;
  int32_t days = 365 * y + (y + 3) / 4 + d;
  int64_t seconds = int64_t(86400) * days + 3600 * t.hour + 60 * t.minute + t.second + 315532800;
  return int32_t(uint32_t(seconds));  // 32-bit arithmetic
}

std::string timeOfDay() {
  pc::DateTime t = pc::localDateTime();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour % 100, t.minute % 100, t.second % 100);
  return buf;
}

void TIMEMARK(int16_t mode) {
  if (mode == 1) {
    core.intervalStart = GETTIME();
    return;
  }
  int32_t e = GETTIME();
  // Seconds become minutes, halves to even: 90 seconds on top of 0 gives 1.5, stored as 2.
  DOORINFO.minutesAdjust =
      saturate16(double(DOORINFO.minutesAdjust) + double(secondsBetween(e, core.intervalStart)) / 60.0);
  TIMELEFT();
}

// The minutes left `elapsed` seconds into the call.
int16_t minutesLeftAt(int32_t elapsed) {
  return saturate16(double(DOORINFO.minutesAllowed + DOORINFO.minutesAdjust) - double(elapsed) / 60.0);
}

void TIMELEFT() {
  if (term::term.chatActive) return;
  if (core.localMode != 1 && core.warnState == 0) core.warnState = 1;
  DOORINFO.now = GETTIME();
  const int32_t elapsed = secondsBetween(DOORINFO.now, DOORINFO.startTime);
  DOORINFO.minutesLeft = minutesLeftAt(elapsed);
  // The warning and the end come only when the minutes left change: at most
  // a minute on (a count that is stuck at its limit is looked at again then).
  int32_t next = 1;
  while (next <= 60 && minutesLeftAt(elapsed + next) == DOORINFO.minutesLeft) ++next;
  pc::setTimer(pc::Timer::TimeLimit, next);
  if (DOORINFO.minutesLeft <= 0) {
    pc::noteEnd(pc::EndReason::TimeUsedUp);
    term::SENDANSI(term::colour::kError);
    sendBothSides(core.expiredText);
    term::SENDANSI(term::colour::kNormal);
    RETURNTOBBS();
  }
  if (DOORINFO.minutesLeft <= 5 && core.warnState == 1) {
    core.warnState = 2;
    sendBothSides(core.warningText);
  }
}

void idleOut() {
  pc::noteEnd(pc::EndReason::IdleLimit);
  term::SENDANSI(term::colour::kError);
  term::SENDLINE(core.crlf + core.crlf + "No Response In 4 Minutes!", 1, 1);
  term::SENDANSI(term::colour::kNormal);
  PAUSE(2);
  RETURNTOBBS();
}

void IDLECHECK() {
  DOORINFO.now = GETTIME();
  const int32_t idle = secondsBetween(DOORINFO.now, DOORINFO.lastActivity);
  if (idle > kIdleSeconds) idleOut();
  pc::setTimer(pc::Timer::IdleLimit, kIdleSeconds + 1 - idle);
  TIMELEFT();
}

void PAUSE(int16_t seconds) {
  int32_t t0 = GETTIME();
  for (int32_t waited; (waited = secondsBetween(GETTIME(), t0)) < seconds;)
    pc::setTimer(pc::Timer::Pause, seconds - waited);
}

}  // namespace door

// The clock and the time limits on the manual clock.
#include "door/core/door.h"
#include "door/term/term.h"
#include "unit/support.h"

namespace yxtest {
namespace {

using door::DOORINFO;

// Checks the door's time reading, the minutes left, the five-minute warning, the expiry, the idle
// limit and the pause against a clock the tests set by hand. The fixture opens a 30-minute call,
// and timeLeftAfter jumps to a given second of it and reports whether the call survived TIMELEFT.
// Warning state and minutes carry over between the steps of one test, so their order matters.
// Where an exact span counts, tickOnIdle is switched off so that waiting adds no seconds; a step
// that has to sit through a pause needs it on again.
class Clock : public DoorTest {
 protected:
  Clock() {
    // The tests compare sent bytes and screen text with these strings, so a change here must be
    // made in their expectations too.
    door::core.crlf = "\r\n";
    door::core.expiredText = "\r\n\r\nYour Time Has Expired!\r\n";
    door::core.warningText = "\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n";
    DOORINFO.bbsName = "Test Board";
    DOORINFO.minutesAllowed = 30;
    DOORINFO.startTime = door::GETTIME();
  }
  // TIMELEFT after `seconds`; false when the call ended.
  bool timeLeftAfter(int seconds) {
    clock.set(start_ + seconds);
    // Stays false if TIMELEFT ends the call, because the line that sets it is then never reached.
    bool alive = false;
    run([&] {
      door::TIMELEFT();
      alive = true;
    });
    return alive;
  }
  // timeLeftAfter counts from here while the door counts from startTime, read in the constructor,
  // so this must be the moment the clock shows at that point.
  const int64_t start_ = at(2026, 12, 22, 14, 0, 0);
};

// The local date and time are counted as they stand, with no shift for zone or summer time: 1
// January 1980 is 3652 days, or 315532800 seconds. The cases also cross a leap day and a year's
// end.
TEST_F(Clock, GetTimeCountsLocalSecondsSince1970) {
  struct Case {
    int y, mo, d, h, mi, s;
    int32_t expected;
  } cases[] = {
      {1980, 1, 1, 0, 0, 0, 315532800},       {1993, 4, 15, 12, 0, 0, 734875200}, {2000, 2, 29, 23, 59, 59, 951868799},
      {2024, 12, 31, 23, 59, 59, 1735689599}, {2025, 1, 1, 0, 0, 0, 1735689600},  {2024, 3, 1, 0, 0, 0, 1709251200},
  };
  idler.onIdle = [](int) {};  // readings in a row are a wait: the clock stays where it is set
  for (const Case& c : cases) {
    clock.set(at(c.y, c.mo, c.d, c.h, c.mi, c.s));
    EXPECT_EQ(door::GETTIME(), c.expected) << c.y << "-" << c.mo << "-" << c.d;
  }
}

// Of 30 minutes, 30 s leave 29.5, which rounds to 30; 90 s leave 28.5 and 150 s leave 27.5, and
// both give 28.
TEST_F(Clock, MinutesLeftRoundHalfToEven) {
  struct Case {
    int seconds;
    int16_t left;
  } cases[] = {{29, 30}, {30, 30}, {90, 28}, {150, 28}, {1740, 1}};
  door::core.localMode = 1;
  for (const Case& c : cases) {
    EXPECT_TRUE(timeLeftAfter(c.seconds));
    EXPECT_EQ(DOORINFO.minutesLeft, c.left) << c.seconds << " s";
  }
  // Kept for last because it ends the call: at 1800 s nothing is left, and zero already counts as
  // expired.
  EXPECT_FALSE(timeLeftAfter(1800));
  EXPECT_EQ(DOORINFO.minutesLeft, 0);
  EXPECT_NE(viewportText().find("Your Time Has Expired!"), std::string::npos);
  EXPECT_NE(viewportText().find("Returning to Test Board."), std::string::npos);
}

TEST_F(Clock, TheWarningComesOnceAtFiveMinutes) {
  m.attachLine(0, &line);
  remoteCall();
  EXPECT_TRUE(timeLeftAfter(60));
  EXPECT_EQ(door::core.warnState, 1);
  EXPECT_EQ(line.take(), "");
  EXPECT_TRUE(timeLeftAfter(25 * 60 - 31));  // 5.5 minutes left: 6 after rounding
  EXPECT_EQ(line.take(), "");
  // Exactly 5 minutes left sets off the warning, although its text says less than 5.
  EXPECT_TRUE(timeLeftAfter(25 * 60));
  EXPECT_EQ(line.take(), "\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n");
  EXPECT_NE(viewportText().find("You Have Less Than 5 Minutes Left!"), std::string::npos);
  DOORINFO.minutesAdjust = 10;  // raised by the sysop: no second warning
  EXPECT_TRUE(timeLeftAfter(25 * 60 + 60));
  DOORINFO.minutesAdjust = 0;
  // 26.5 minutes are gone and the extra ten withdrawn, so 3.5 are left, rounded to 4. The time is
  // short again, but the warning has been given and stays silent.
  EXPECT_TRUE(timeLeftAfter(25 * 60 + 90));
  EXPECT_EQ(line.take(), "");
}

// The very first check may warn; no earlier check with plenty of time is needed.
TEST_F(Clock, TheWarningComesAtOnceWhenTimeIsShort) {
  remoteCall();
  DOORINFO.minutesAllowed = 3;
  EXPECT_TRUE(timeLeftAfter(0));
  EXPECT_EQ(line.take(), "\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n");
}

TEST_F(Clock, NoWarningInLocalModeButTheTimeStillEnds) {
  door::core.localMode = 1;
  // Four minutes are left here, which would warn a remote caller.
  EXPECT_TRUE(timeLeftAfter(26 * 60));
  EXPECT_EQ(door::core.warnState, 0);
  EXPECT_EQ(viewportText().find("Less Than"), std::string::npos);
  EXPECT_FALSE(timeLeftAfter(31 * 60));
}

TEST_F(Clock, TheExpiryTextInRed) {
  remoteCall();
  DOORINFO.ansiOn = 1;
  EXPECT_FALSE(timeLeftAfter(40 * 60));
  std::string sent = line.take();
  // Searching backwards from position 0 can match at the start alone, so this asks whether the
  // output begins with the text, red before it and yellow after, whatever follows.
  EXPECT_EQ(sent.rfind("\x1b[0;1;31m\r\n\r\nYour Time Has Expired!\r\n\x1b[0;1;33m", 0), 0u) << sent;
}

TEST_F(Clock, NothingHappensDuringChat) {
  term::term.chatActive = true;
  EXPECT_TRUE(timeLeftAfter(3600));
  EXPECT_EQ(DOORINFO.minutesLeft, 0) << "not even computed";
}

// The old adjustment and the chat's minutes are added first and rounded once, half to even. 90 s
// on top of 1 make 2.5 and give 2; rounding the 1.5 by itself would have given 3.
TEST_F(Clock, TimeMarkGivesChatMinutesBack) {
  struct Case {
    int seconds;
    int16_t before, after;
  } cases[] = {{90, 0, 2}, {90, 1, 2}, {30, 0, 0}, {150, 0, 2}, {600, -5, 5}};
  door::core.localMode = 1;
  tickOnIdle = false;
  for (const Case& c : cases) {
    DOORINFO.minutesAdjust = c.before;
    DOORINFO.startTime = door::GETTIME();
    door::TIMEMARK(1);
    clock.advance(c.seconds);
    run([] { door::TIMEMARK(0); });
    EXPECT_EQ(DOORINFO.minutesAdjust, c.after) << c.seconds << " s from " << c.before;
  }
}

TEST_F(Clock, IdleAt240And241Seconds) {
  door::core.localMode = 1;
  tickOnIdle = false;
  // An hour allowed keeps the time limit out of the way, so that the idle limit is what ends the
  // call. 240 seconds of silence still pass and 241 do not.
  DOORINFO.minutesAllowed = 60;
  DOORINFO.lastActivity = door::GETTIME();
  clock.advance(240);
  bool alive = false;
  run([&] {
    door::IDLECHECK();
    alive = true;
  });
  EXPECT_TRUE(alive);
  clock.advance(1);
  tickOnIdle = true;  // the notice's pause needs the clock to move
  alive = false;
  run([&] {
    door::IDLECHECK();
    alive = true;
  });
  EXPECT_FALSE(alive);
  EXPECT_NE(viewportText().find("No Response In 4 Minutes!"), std::string::npos);
}

TEST_F(Clock, PauseWaitsWholeSeconds) {
  // The clock moves while the door reads it and waits, so the checks allow a second or two beyond
  // the time asked for. Zero and a negative length both return without waiting.
  int64_t t0 = clock.seconds();
  door::PAUSE(0);
  EXPECT_LE(clock.seconds() - t0, 2) << "two readings, no wait";
  t0 = clock.seconds();
  door::PAUSE(5);
  int64_t waited = clock.seconds() - t0;
  EXPECT_GE(waited, 5);
  EXPECT_LE(waited, 6);
  t0 = clock.seconds();
  door::PAUSE(-3);
  EXPECT_LE(clock.seconds() - t0, 2);
}

// The seconds count wraps on 19 January 2038 at 03:14:08: the pause, the
// idle limit and the minutes left go on counting across it.
TEST_F(Clock, TheLimitsCountAcrossTheWrapOf2038) {
  // Two seconds before a signed 32-bit count overflows: 2147483646, with the wrap at 2147483648.
  // PAUSE(3) ends beyond it, where the count is negative, so comparing the time with a computed
  // end would go wrong while the difference of two readings still holds.
  const int64_t beforeWrap = at(2038, 1, 19, 3, 14, 6);
  clock.set(beforeWrap);
  door::PAUSE(3);
  EXPECT_GE(clock.seconds() - beforeWrap, 3);
  EXPECT_LE(clock.seconds() - beforeWrap, 4);

  door::core.localMode = 1;
  tickOnIdle = false;
  DOORINFO.minutesAllowed = 60;
  // The pause has carried the clock past the wrap; it goes back so that the start and the last
  // activity lie before it and the checks after it.
  clock.set(beforeWrap);
  DOORINFO.startTime = DOORINFO.lastActivity = door::GETTIME();
  clock.advance(240);
  bool alive = false;
  run([&] {
    door::IDLECHECK();
    alive = true;
  });
  EXPECT_TRUE(alive);
  // 240 seconds are 4 of the 60 minutes, counted from a start on the other side of the wrap.
  EXPECT_EQ(DOORINFO.minutesLeft, 56);
  clock.advance(1);
  tickOnIdle = true;
  alive = false;
  run([&] {
    door::IDLECHECK();
    alive = true;
  });
  EXPECT_FALSE(alive);
  EXPECT_NE(viewportText().find("No Response In 4 Minutes!"), std::string::npos);
}

}  // namespace
}  // namespace yxtest

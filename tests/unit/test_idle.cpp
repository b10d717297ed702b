// The idle rule on the manual clock: a waiting door sleeps until the next
// whole second and not before, and what it waits for wakes it at once.
#include "door/core/door.h"
#include "door/term/term.h"
#include "unit/support.h"

namespace yxtest {
namespace {

using door::DOORINFO;

class Idle : public DoorTest {
 protected:
  struct Sleep {
    int64_t atSecond;
    int atMs;
    int lengthMs;
  };
  Idle() {
    door::core.crlf = "\r\n";
    DOORINFO.bbsName = "Test Board";
    DOORINFO.minutesAllowed = 60;
    clock.set(at(2026, 12, 23, 10, 0, 0));
    clock.advanceMs(300);  // the door starts waiting 0.3 s into a second
    DOORINFO.startTime = DOORINFO.lastActivity = door::GETTIME();
    // Each sleep runs its whole length, unless `wake` ends it early.
    idler.onIdle = [this](int ms) {
      sleeps.push_back({clock.seconds(), clock.milliseconds(), ms});
      int ran = ms;
      if (wake && wake(sleeps.size(), ms)) ran = ms / 4;
      clock.advanceMs(ran);
      if (sleeps.size() > 1000) throw std::runtime_error("the door never stopped waiting");
    };
  }
  std::vector<Sleep> sleeps;
  // Called in each sleep with its number (from 1); true ends it early (input).
  std::function<bool(size_t, int)> wake;
};

// At a prompt the door sleeps to each whole second, once a second, and a
// key that comes in the middle of a sleep is taken then: no further sleep.
TEST_F(Idle, APromptSleepsToEachWholeSecondAndAKeyWakesIt) {
  remoteCall();
  wake = [this](size_t n, int) {
    if (n != 6) return false;
    line.send("y\r");
    return true;
  };
  std::string answer(5, ' ');
  run([&] { term::GETLINE(answer); });
  EXPECT_EQ(answer, "Y");
  ASSERT_EQ(sleeps.size(), 6u);
  EXPECT_EQ(sleeps[0].atMs, 300);
  EXPECT_EQ(sleeps[0].lengthMs, 700) << "not before the next second";
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(sleeps[i].atMs, 0) << i;
    EXPECT_EQ(sleeps[i].lengthMs, 1000) << i;
    EXPECT_EQ(sleeps[i].atSecond, sleeps[i - 1].atSecond + 1) << "one sleep a second";
  }
  EXPECT_NE(line.transcript.find('Y'), std::string::npos) << "the key was echoed";
}

// PAUSE(2) lasts two clock seconds, not more.
TEST_F(Idle, PauseTwoLastsTwoClockSeconds) {
  clock.set(at(2026, 12, 23, 10, 0, 0));
  int64_t t0 = clock.seconds();
  run([] { door::PAUSE(2); });
  EXPECT_EQ(clock.seconds(), t0 + 2);
  EXPECT_EQ(clock.milliseconds(), 0);
  EXPECT_EQ(sleeps.size(), 2u);
}

// A hang-up while the door sleeps at a prompt ends the call at the first
// look after it: before the clock has moved another second.
TEST_F(Idle, AHangUpDuringASleepEndsTheCallAtOnce) {
  remoteCall();
  std::string seenAtNextSleep;
  wake = [this, &seenAtNextSleep](size_t n, int) {
    if (n == 3) line.dcd = false;
    if (n == 4) seenAtNextSleep = viewportText();
    return false;
  };
  std::string answer(5, ' ');
  run([&] { term::GETLINE(answer); });
  EXPECT_NE(seenAtNextSleep.find("Lost Carrier!"), std::string::npos) << seenAtNextSleep;
}

// A line whose modem lines have no descriptor event (a serial device's
// DCD) is looked at a few times a second: its drop is seen within that.
TEST_F(Idle, ALineWithoutEventsIsLookedAtAFewTimesASecond) {
  remoteCall();
  line.lookMs = 200;
  int64_t droppedAtMs = -1, seenAtMs = -1;
  wake = [&](size_t n, int) {
    int64_t now = clock.seconds() * 1000 + clock.milliseconds();
    if (n == 4) {
      line.dcd = false;
      droppedAtMs = now;
    }
    if (n > 4 && seenAtMs < 0 && viewportText().find("Lost Carrier!") != std::string::npos) seenAtMs = now;
    return false;
  };
  std::string answer(5, ' ');
  run([&] { term::GETLINE(answer); });
  for (const Sleep& s : sleeps) EXPECT_LE(s.lengthMs, 200);
  ASSERT_GE(seenAtMs, 0);
  EXPECT_LE(seenAtMs - droppedAtMs, 200);
}

}  // namespace
}  // namespace yxtest

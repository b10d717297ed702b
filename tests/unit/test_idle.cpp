// The idle rule on the manual clock: a waiting door sleeps until the next
// moment one of its timed rules can change, and what it waits for (a key,
// a line's event) wakes it at once.
#include <signal.h>

#include <algorithm>

#include "door/core/door.h"
#include "door/term/term.h"
#include "pc/wait.h"
#include "unit/support.h"

namespace yxtest {
namespace {

using door::DOORINFO;

class Idle : public DoorTest {
 public:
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

// The seconds into the call (from its start) at which each sleep ended.
std::vector<int64_t> wokeAt(const std::vector<Idle::Sleep>& sleeps, int64_t startSecond) {
  std::vector<int64_t> at;
  at.reserve(sleeps.size());
  for (const Idle::Sleep& s : sleeps) at.push_back(s.atSecond - startSecond + (s.atMs + s.lengthMs) / 1000);
  return at;
}

// A caller who types nothing: the door wakes only where one of its rules
// can change its outcome (the minutes left, which round to the nearest
// minute, half-way to even; the idle limit's end after 240 seconds; the
// status bar's clock once a minute while it shows; the pauses on the way
// out), at the node's phase into that second, and ends the call at the
// idle limit as before. The one wake more, a second after the idle limit,
// is its timer kept a moment after it came (Machine::timers_).
struct IdleCase {
  int phaseMs;
  bool statusShown;
  std::vector<int64_t> wakes;  // seconds into the call
};
class IdleWakes : public Idle, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleWakes, OnlyWhereATimedRuleCanChange) {
  const IdleCase& c = GetParam();
  const int64_t start = clock.seconds();
  m.setWakePhaseMs(c.phaseMs);
  remoteCall();
  door::core.localMode = 1;  // no warning texts in the way
  term::term.userLineShown = c.statusShown;
  std::string answer(5, ' ');
  run([&] {
    term::CLOCKUPDATE();  // the clock starts with the call
    term::GETLINE(answer);
  });
  EXPECT_EQ(m.endNote.reason, pc::EndReason::IdleLimit);
  EXPECT_EQ(wokeAt(sleeps, start), c.wakes);
  // Each sleep begins at the node's phase into its second (where the one
  // before it ended), but the last: the first pause on the way out ended
  // at its second's turn.
  const std::vector<int64_t> wakes = wokeAt(sleeps, start);
  for (size_t i = 1; i < sleeps.size(); ++i)
    EXPECT_EQ(sleeps[i].atMs, i + 1 < sleeps.size() ? c.phaseMs : 0) << "sleep " << i << ", at " << wakes[i - 1];
}

INSTANTIATE_TEST_SUITE_P(Idle, IdleWakes,
                         ::testing::Values(IdleCase{0, false, {31, 90, 151, 210, 241, 242, 243, 244}},
                                           IdleCase{250, false, {31, 90, 151, 210, 241, 242, 243, 244}},
                                           IdleCase{
                                               999, true, {31, 60, 90, 120, 151, 180, 210, 240, 241, 242, 243, 244}}));

// A clock that can be set behind the door's back (the host's wall clock)
// is looked at every so often: no sleep is longer, and the rules still
// wake the door where they change.
TEST_F(Idle, AWallClockIsLookedAtEveryTenSeconds) {
  clock.setLongestSleepMs(10000);
  const int64_t start = clock.seconds();
  remoteCall();
  door::core.localMode = 1;
  std::string answer(5, ' ');
  run([&] { term::GETLINE(answer); });
  EXPECT_EQ(m.endNote.reason, pc::EndReason::IdleLimit);
  for (const Sleep& s : sleeps) EXPECT_LE(s.lengthMs, 10000);
  const std::vector<int64_t> wakes = wokeAt(sleeps, start);
  for (int64_t rule : {31, 90, 151, 210, 241})
    EXPECT_NE(std::find(wakes.begin(), wakes.end(), rule), wakes.end()) << rule;
}

// A key that comes in the middle of a sleep is taken then, and echoed.
TEST_F(Idle, AKeyWakesASleepingPromptAtOnce) {
  remoteCall();
  wake = [this](size_t n, int) {
    if (n != 3) return false;
    line.callerTypes("y\r");
    return true;
  };
  std::string answer(5, ' ');
  run([&] { term::GETLINE(answer); });
  EXPECT_EQ(answer, "Y");
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_NE(line.transcript.find('Y'), std::string::npos) << "the key was echoed";
}

// Input the door takes and finds to be no key (NULs) is the door at work:
// a key behind it is taken before any sleep, not after the next timer.
TEST_F(Idle, AKeyBehindNullsIsTakenBeforeASleep) {
  remoteCall();
  line.callerTypes(std::string(4, '\0') + "x");
  run([] { term::ANYKEY(); });
  EXPECT_EQ(sleeps.size(), 0u) << "slept with the caller's key in the ring";
}

// PAUSE(2) lasts two clock seconds, not more: one sleep, to the second's
// turn whatever the node's phase (a pause is the door at work, not waiting).
TEST_F(Idle, PauseTwoLastsTwoClockSeconds) {
  for (int phase : {0, 400}) {
    sleeps.clear();
    m.setWakePhaseMs(phase);
    clock.set(at(2026, 12, 23, 10, 0, 0));
    int64_t t0 = clock.seconds();
    run([] { door::PAUSE(2); });
    EXPECT_EQ(clock.seconds(), t0 + 2);
    EXPECT_EQ(clock.milliseconds(), 0);
    EXPECT_EQ(sleeps.size(), 1u);
  }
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

// A stop signal that comes after the waiter last looked at its flags, but
// before its sleep began, still ends that sleep at once: the handler's byte
// waits in the wake pipe. The sleep after it is not woken again.
TEST(Sleep, ASignalJustBeforeTheSleepEndsItAtOnce) {
  pc::openWakePipe();
  struct sigaction was {
  }, on{};
  on.sa_handler = [](int) { pc::wakeSleeper(); };
  sigemptyset(&on.sa_mask);
  sigaction(SIGUSR1, &on, &was);
  raise(SIGUSR1);  // between the look at the flags and the sleep
  EXPECT_EQ(pc::sleepOn(nullptr, 0, 60000), -1) << "woken by the signal, not the time";
  EXPECT_EQ(pc::sleepOn(nullptr, 0, 0), 0) << "one signal ends one sleep";
  sigaction(SIGUSR1, &was, nullptr);
}

}  // namespace
}  // namespace yxtest

// Why a call ended: each of the door's ways out says so where it happens,
// and the sysop's log reads what it said (never the screen).
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "host/sysop_log.h"
#include "unit/support.h"

namespace yxtest {
namespace {

using door::DOORINFO;
using pc::EndReason;

// Starts a call with every limit out of reach, so a case ends only through the way out it takes
// itself.
class Endings : public DoorTest {
 protected:
  Endings() {
    door::core.crlf = "\r\n";
    door::core.expiredText = "\r\n\r\nYour Time Has Expired!\r\n";
    DOORINFO.bbsName = "Test Board";
    // Thirty minutes counted from now, with the last activity also now: neither the time limit nor
    // the idle limit is due until a case changes the minutes or moves the clock.
    DOORINFO.minutesAllowed = 30;
    DOORINFO.startTime = door::GETTIME();
    DOORINFO.lastActivity = door::GETTIME();
  }
};

TEST_F(Endings, EachWayOutSaysWhy) {
  struct Case {
    const char* what;
    // Takes one way out; it is called inside run(), where the ending is caught.
    std::function<void()> end;
    EndReason reason;
    int number;
    std::string name;
  } cases[] = {
      {"the caller quits", [] { door::RETURNTOBBS(); }, EndReason::Quit, 0, ""},
      {"the sysop's F8",
       [this] {
         keys({pc::key::kF8});
         // GETKEY gives 0 while there is no key for the door, so the loop keeps polling until the
         // F8 exit leaves from inside the call.
         while (term::GETKEY() == 0) {}
       },
       EndReason::ThrownOut, 0, ""},
      {"F8, and the caller gone while it is said",
       [this] {
         keys({pc::key::kF8});
         // The carrier drops while the farewell is being sent. The reason must stay ThrownOut: a
         // loss noticed on the way out may not replace what was said first.
         line.whenSent("Returning You", [this] { line.dcd = false; });
         while (term::GETKEY() == 0) {}
       },
       EndReason::ThrownOut, 0, ""},
      {"the time used up",
       [] {
         DOORINFO.minutesAllowed = 0;
         door::TIMELEFT();
       },
       EndReason::TimeUsedUp, 0, ""},
      {"the idle limit",
       [this] {
         // The idle limit is 4 minutes, 4 * 60 = 240 seconds, so 241 is just past it.
         clock.advance(241);
         door::IDLECHECK();
       },
       EndReason::IdleLimit, 0, ""},
      {"the carrier lost",
       [this] {
         line.dcd = false;
         serial::COMGETCHAR();
       },
       EndReason::CarrierLost, 0, ""},
      {"refused at the entry check", [] { door::FATALEXIT(""); }, EndReason::Refused, 0, ""},
      {"the error trap", [] { door::ERRORTRAP(62); }, EndReason::RuntimeFailure, 62, ""},
      {"the port", [] { door::portFailure(); }, EndReason::PortFailure, 0, ""},
      {"a configuration that is not there", [] { door::OPENCONFIG("nothere.cnf"); }, EndReason::CouldNotRead, 0,
       "nothere.cnf"},
  };
  for (const Case& c : cases) {
    // All cases share one fixture, so what an earlier one left is undone first: a stale note could
    // pass for this case's own, two cases drop the carrier, and the "Returning You" trigger would
    // fire again on the same words.
    m.endNote = {};
    line.dcd = true;
    line.triggers.clear();
    m.keyboard.clear();
    remoteCall();
    run(c.end);
    EXPECT_EQ(m.endNote.reason, c.reason) << c.what;
    EXPECT_EQ(m.endNote.number, c.number) << c.what;
    EXPECT_EQ(m.endNote.name, c.name) << c.what;
  }
}

TEST(EndDescribed, TheLogSaysWhatTheWayOutSaid) {
  struct Case {
    const char* what;
    host::EndFacts facts;
    std::string said;
  };
  // Facts holding just the note; the other fields keep their defaults, which the plain cases rely
  // on.
  auto note = [](EndReason r, int number = 0, std::string name = {}) {
    host::EndFacts f;
    f.note = pc::EndNote{r, number, std::move(name)};
    return f;
  };
  // Works on its own copy of the facts, so one expression can build a row and set the field it is
  // about.
  auto with = [](host::EndFacts f, auto change) {
    change(f);
    return f;
  };
  // The same reason reads differently with other facts beside it. CarrierLost alone is "carrier
  // lost"; lineDropped adds its text after a colon, while stalledSeconds or hangUpSignal replaces
  // the wording. Unknown gives "the door ended" unless a stop signal or an unhandled failure
  // explains it. A failure with a name in its note says "reading" that file; with lastFile set
  // instead, it says "last file".
  const Case cases[] = {
      {"quit", note(EndReason::Quit), "quit"},
      {"time", note(EndReason::TimeUsedUp), "time used up"},
      {"idle", note(EndReason::IdleLimit), "idle limit"},
      {"F8", note(EndReason::ThrownOut), "thrown out by the sysop"},
      {"carrier", note(EndReason::CarrierLost), "carrier lost"},
      {"the caller's close",
       with(note(EndReason::CarrierLost), [](auto& f) { f.lineDropped = "the caller closed the connection"; }),
       "carrier lost: the caller closed the connection"},
      {"stalled", with(note(EndReason::CarrierLost), [](auto& f) { f.stalledSeconds = 60; }),
       "the caller took no output for 60 s (taken as gone)"},
      {"SIGHUP", with(note(EndReason::CarrierLost), [](auto& f) { f.hangUpSignal = true; }),
       "the board's hang-up signal (SIGHUP)"},
      {"SIGTERM", with(note(EndReason::Unknown), [](auto& f) { f.stopSignal = true; }),
       "told to stop (SIGTERM or SIGINT)"},
      {"the trap", with(note(EndReason::RuntimeFailure, 62), [](auto& f) { f.lastFile = "DOOR.SYS (/b/DOOR.SYS)"; }),
       "run-time failure 62, last file DOOR.SYS (/b/DOOR.SYS)"},
      {"the trap, a file in use", note(EndReason::RuntimeFailure, 62, "yarvex.cnf"),
       "run-time failure 62 reading yarvex.cnf"},
      {"a failure with no trap", with(note(EndReason::Unknown), [](auto& f) { f.unhandledFailure = 53; }),
       "run-time failure 53"},
      {"could not read", note(EndReason::CouldNotRead, 0, "ZELBBS.CNF"), "could not read ZELBBS.CNF"},
      {"wrong version", note(EndReason::WrongVersion, 0, "PCBOARD.DAT"), "wrong version of PCBOARD.DAT"},
      {"the port", note(EndReason::PortFailure), "could not open the port"},
      {"the entry check", note(EndReason::Refused), "refused at the entry check"},
      {"nothing said", note(EndReason::Unknown), "the door ended"},
  };
  // The whole sentence is compared, so a change of wording in describeEnd has to be made in this
  // table too.
  for (const Case& c : cases) EXPECT_EQ(host::describeEnd(c.facts), c.said) << c.what;
}

}  // namespace
}  // namespace yxtest

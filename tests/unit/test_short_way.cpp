// The short way of the per-byte calls (pc.h) held against the machine's own
// way: each call from the same state, and whole displays with something
// happening in the middle of a run of bytes, give the same answers, the same
// bytes on the line, the same screen and the same ending either way.
#include "door/serial/uart.h"
#include "pc/keyboard.h"
#include "unit/terminal.h"

namespace yxtest {
namespace {

using door::DOORINFO;

constexpr uint16_t kData = 0x3F8, kLineControl = 0x3FB, kLineStatus = 0x3FD, kModemStatus = 0x3FE;
constexpr uint16_t kFifoControl = 0x3FA;

// What one call left behind.
struct CallOutcome {
  int value = 0;  // a port read's answer
  uint16_t ax = 0, cx = 0, dx = 0, flags = 0;
  std::string sent;  // bytes the line has been given, its buffer included
  std::vector<std::string> screen;
  std::vector<uint8_t> attributes;
  int row = 0, col = 0;
  uint32_t damage = 0;
  bool cursorMoved = false;
  int toNextLook = 0;
  bool operator==(const CallOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CallOutcome& o) {
  return os << "value " << o.value << " ax " << o.ax << " cx " << o.cx << " dx " << o.dx << " flags " << o.flags
            << " sent '" << o.sent << "' cursor " << o.row << "," << o.col << " damage " << o.damage << " moved "
            << o.cursorMoved << " to next look " << o.toNextLook;
}

class ShortWay : public DoorTest {};

// A machine of its own, made current, with a test line on COM1 that lends
// it an output buffer of `room` bytes (and caches its modem lines); the
// line is taken off again at the end.
struct OwnMachine {
  pc::Machine m;
  TestLine line;
  OwnMachine(pc::TimeSource& clock, bool shortWay, size_t room) : m(clock) {
    pc::setMachine(&m);
    m.allowShortWay(shortWay);
    m.attachLine(0, &line);
    line.bufferOutput(room);
  }
  ~OwnMachine() { m.attachLine(0, nullptr); }
};

// Every per-byte call, from states that do and do not let it take the short
// way: the answer and everything it changed are those of the machine's way.
TEST_F(ShortWay, EachCallDoesWhatTheMachinesWayDoes) {
  struct State {
    const char* name;
    bool cts = true, dcd = true;
    int received = 0;  // bytes in the receive FIFO
    bool dlab = false;
    bool bufferFull = false;
    bool lookDue = false;   // slowPathNext(): the next call looks
    int row = 4, col = 10;  // the cursor
    bool inSequence = false;
  };
  const State states[] = {
      {"both up, nothing pending"},
      {"CTS down", false},
      {"carrier down", true, false},
      {"both down", false, false},
      {"bytes received", true, true, 3},
      {"divisor latch selected", true, true, 0, true},
      {"output buffer full", true, true, 0, false, true},
      {"a look due", true, true, 0, false, false, true},
      {"cursor in the last column", true, true, 0, false, false, false, 6, 79},
      {"cursor on the last row", true, true, 0, false, false, false, 24, 0},
      {"inside an escape sequence", true, true, 0, false, false, false, 4, 10, true},
  };
  struct Call {
    const char* name;
    std::function<void(CallOutcome&)> make;
  };
  const Call calls[] = {
      {"line status", [](CallOutcome& o) { o.value = pc::inp(kLineStatus); }},
      {"modem status", [](CallOutcome& o) { o.value = pc::inp(kModemStatus); }},
      {"a byte sent", [](CallOutcome&) { pc::outp(kData, 'x'); }},
      {"another port", [](CallOutcome& o) { o.value = pc::inp(0x3FF); }},
      {"cursor read",
       [](CallOutcome& o) {
         pc::Regs r;
         r.setAh(pc::video::kReadCursor);
         pc::intr(pc::kVideoInterrupt, r);
         o.ax = r.ax, o.cx = r.cx, o.dx = r.dx, o.flags = r.flags;
       }},
      {"a letter out",
       [](CallOutcome& o) {
         pc::Regs r;
         r.setAh(pc::dosfn::kCharOut);
         r.setDl('A');
         r.flags = pc::kCarryFlag;
         pc::intr(pc::kDosInterrupt, r);
         o.flags = r.flags;
       }},
      {"a line feed out",
       [](CallOutcome&) {
         pc::Regs r;
         r.setAh(pc::dosfn::kCharOut);
         r.setDl('\n');
         pc::intr(pc::kDosInterrupt, r);
       }},
  };
  for (const State& st : states) {
    for (const Call& call : calls) {
      CallOutcome outcomes[2];
      for (int shortWay = 0; shortWay < 2; ++shortWay) {
        OwnMachine own(clock, shortWay == 1, 4);
        pc::Machine& fresh = own.m;
        TestLine& l = own.line;
        l.cts = st.cts;
        l.dcd = st.dcd;
        l.cacheLines();
        fresh.out(kFifoControl, 0x01);
        for (int i = 0; i < st.received; ++i) fresh.uart(0)->receive(uint8_t('a' + i));
        if (st.bufferFull)
          for (int i = 0; i < 4; ++i) fresh.out(kData, uint8_t('0' + i));
        if (st.dlab) fresh.out(kLineControl, 0x80);
        fresh.screen.setCursor(st.row, st.col);
        if (st.inSequence) fresh.ansi.put(0x1B);
        fresh.in(0x3FF);  // the look the setup asked for
        if (st.lookDue) fresh.slowPathNext();
        fresh.screen.takeDamage();
        fresh.screen.takeCursorMoved();
        CallOutcome& o = outcomes[shortWay];
        call.make(o);
        l.flushOutput();
        o.sent = l.take();
        for (int r = 0; r < pc::kRows; ++r) {
          o.screen.push_back(fresh.screen.rowText(r));
          for (int c = 0; c < pc::kColumns; ++c) o.attributes.push_back(fresh.screen.at(r, c).attr);
        }
        o.row = fresh.screen.cursorRow();
        o.col = fresh.screen.cursorCol();
        o.damage = fresh.screen.takeDamage();
        o.cursorMoved = fresh.screen.takeCursorMoved();
        o.toNextLook = fresh.callsToSlowPath();
      }
      EXPECT_EQ(outcomes[1], outcomes[0]) << st.name << ", " << call.name;
    }
  }
  pc::setMachine(&m);
}

// A run of calls that all take the short way counts toward the next look as
// the machine counts: the look comes at the same call.
TEST_F(ShortWay, ALongRunLooksWhenTheMachineWould) {
  int looksAt[2] = {0, 0};
  for (int shortWay = 0; shortWay < 2; ++shortWay) {
    OwnMachine own(clock, shortWay == 1, 1 << 16);
    pc::Machine& fresh = own.m;
    fresh.in(0x3FF);
    int before = fresh.callsToSlowPath();
    ASSERT_GT(before, 10);
    for (int i = 0; i < 1000 && looksAt[shortWay] == 0; ++i) {
      int n = fresh.callsToSlowPath();
      switch (i % 5) {
        case 0: pc::inp(kModemStatus); break;
        case 1: pc::inp(kLineStatus); break;
        case 2: pc::outp(kData, 'x'); break;
        case 3: {
          pc::Regs r;
          r.setAh(pc::video::kReadCursor);
          pc::intr(pc::kVideoInterrupt, r);
          break;
        }
        default: {
          pc::Regs r;
          r.setAh(pc::dosfn::kCharOut);
          r.setDl('z');
          pc::intr(pc::kDosInterrupt, r);
        }
      }
      if (fresh.callsToSlowPath() > n) looksAt[shortWay] = i + 1;
    }
  }
  pc::setMachine(&m);
  EXPECT_GT(looksAt[0], 0);
  EXPECT_EQ(looksAt[1], looksAt[0]);
}

// The short way works on the current machine's count, screen and driver
// state where they are at a fixed address; a machine that stops being
// current takes them with it. Two machines taking turns each see only
// their own: the letters on each screen, each cursor, an escape sequence
// begun on one and ended after the other has written, each count to the
// next look, each line's bytes and carrier.
TEST_F(ShortWay, MachinesTakingTurnsKeepTheirOwnState) {
  OwnMachine ownA(clock, true, 64), ownB(clock, true, 64);
  pc::Machine &a = ownA.m, &b = ownB.m;
  TestLine &la = ownA.line, &lb = ownB.line;
  for (pc::Machine* mach : {&a, &b}) {
    pc::setMachine(mach);
    mach->in(0x3FF);  // the first look
  }
  lb.dcd = false;
  lb.cacheLines();
  auto charOut = [](uint8_t ch) {
    pc::Regs r;
    r.setAh(pc::dosfn::kCharOut);
    r.setDl(ch);
    pc::intr(pc::kDosInterrupt, r);
  };
  auto show = [&](pc::Machine& mach, const std::string& text) {
    pc::setMachine(&mach);
    for (unsigned char ch : text) {
      pc::outp(kData, ch);
      charOut(ch);
    }
  };
  show(a, "AB\x1b[1");
  const int aToLook = a.callsToSlowPath();
  show(b, "xyz");
  EXPECT_EQ(a.callsToSlowPath(), aToLook) << "b's calls are counted on b";
  show(a, "mC");
  pc::setMachine(&b);
  EXPECT_EQ(pc::inp(kModemStatus) & pc::uart::kMsrDcd, 0) << "b's carrier is its own";
  pc::setMachine(&a);
  EXPECT_NE(pc::inp(kModemStatus) & pc::uart::kMsrDcd, 0);
  pc::setMachine(&m);
  EXPECT_EQ(a.screen.rowText(0).substr(0, 4), "ABC ");
  EXPECT_EQ(a.screen.cursorCol(), 3);
  EXPECT_EQ(a.screen.at(0, 2).attr, 0x0F) << "the sequence begun before b wrote ended on a";
  EXPECT_EQ(b.screen.rowText(0).substr(0, 4), "xyz ");
  EXPECT_EQ(b.screen.cursorCol(), 3);
  EXPECT_EQ(b.screen.at(0, 0).attr, 0x07);
  la.flushOutput();
  lb.flushOutput();
  EXPECT_EQ(la.take(), "AB\x1b[1mC");
  EXPECT_EQ(lb.take(), "xyz");
}

// A reader going forward, as a display reads 1 KiB at a time, is served
// from a block read ahead; what it gets is the file's bytes all the same,
// across the block's borders, short at the end, and a file that has grown
// meanwhile is read on past its old end. A read elsewhere is read as asked.
TEST_F(ShortWay, ReadsGoingForwardGetTheFilesBytesAcrossTheReadAhead) {
  std::string content;
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  writeFile("big.bin", content);
  pc::File f = pc::File::open("BIG.BIN");
  struct Step {
    size_t count;
  } steps[] = {{1024}, {1000}, {64 * 1024}, {1}, {70000}, {1024}};
  std::string got;
  std::vector<char> buf(70000);
  for (size_t i = 0; got.size() < content.size(); ++i) {
    size_t want = steps[i % std::size(steps)].count;
    size_t n = f.readAt(int64_t(got.size()), buf.data(), want);
    got.append(buf.data(), n);
    if (n < want) break;
  }
  EXPECT_EQ(got, content);
  // The file grows; the next forward read, at its old end, gets what came.
  writeFile("big.bin", content + "more");
  EXPECT_EQ(f.readAt(int64_t(content.size()), buf.data(), 1024), 4u);
  EXPECT_EQ(std::string(buf.data(), 4), "more");
  // Elsewhere, outside the block: as asked.
  EXPECT_EQ(f.readAt(5, buf.data(), 6), 6u);
  EXPECT_EQ(std::string(buf.data(), 6), content.substr(5, 6));
}

// --- whole displays ---------------------------------------------------------------

// What a display left: the caller's bytes, the sysop's screen, how it ended.
struct Shown {
  std::string sent;
  std::vector<std::string> screen;
  std::vector<uint8_t> attributes;
  pc::Ending ending = pc::Ending::Ended;
  pc::EndReason reason = pc::EndReason::Unknown;
  bool operator==(const Shown&) const = default;
};

// Lines long enough to wrap at the last column, some in colour, a tab, and
// more of them than the screen holds: the screen scrolls.
std::string displayText(int lines) {
  std::string s;
  for (int i = 1; i <= lines; ++i) {
    std::string text = "line " + std::to_string(i) + ":";
    if (i % 3 == 0) text += "\x1b[1;32m green\x1b[0m";
    if (i % 4 == 0) text += "\ttabbed";
    text += std::string(size_t(40 + (i * 7) % 90), char('a' + i % 26));
    s += text + "\r\n";
  }
  return s + "the end\r\n";
}

// A display on a line that buffers and caches as the host's do, with the
// short way allowed or not; `during` runs when the caller has been sent
// line 5 (in the middle of a run: with the buffer taken at each fill).
class DisplayRun : public TerminalTest {
 public:
  DisplayRun(bool shortWay, int pageLength) {
    m.allowShortWay(shortWay);
    asRemote(19200);
    line.bufferOutput(64);
    DOORINFO.pageLength = int16_t(pageLength);
  }
  void TestBody() override {}
  // What a case does in the middle of the display.
  using DoorTest::keys;
  using DoorTest::later;
  using DoorTest::line;
  Shown show(const std::function<void(DisplayRun&)>& during) {
    writeFile("shown", displayText(40));
    if (during) line.whenSent("line 5:", [this, during] { during(*this); });
    pc::RunResult result = run([] { term::SHOWFILE("shown"); });
    line.flushOutput();
    Shown s;
    s.sent = line.take();
    for (int r = 0; r < pc::kRows; ++r) {
      s.screen.push_back(m.screen.rowText(r));
      for (int c = 0; c < pc::kColumns; ++c) s.attributes.push_back(m.screen.at(r, c).attr);
    }
    s.ending = result.ending;
    s.reason = m.endNote.reason;
    return s;
  }
};

TEST(ShortWayDisplay, ADisplayIsTheSameEitherWayWhateverHappensInTheMiddle) {
  struct Case {
    const char* name;
    int pageLength;
    std::function<void(DisplayRun&)> during;
    std::function<void(const Shown&)> check;
  };
  auto shownAll = [](const Shown& s) { EXPECT_NE(s.sent.find("the end"), std::string::npos); };
  auto cutShort = [](const Shown& s) { EXPECT_EQ(s.sent.find("the end"), std::string::npos); };
  const Case cases[] = {
      {"nothing", 0, nullptr, shownAll},
      {"CTS drops, then comes back", 0,
       [](DisplayRun& r) {
         r.line.cts = false;
         r.line.cacheLines();
         r.later([&r] {
           r.line.cts = true;
           r.line.cacheLines();
         });
       },
       [](const Shown& s) { EXPECT_NE(s.sent.find("the end"), std::string::npos); }},
      {"the carrier goes", 0,
       [](DisplayRun& r) {
         r.line.dcd = false;
         r.line.cacheLines();
       },
       [](const Shown& s) {
         EXPECT_EQ(s.reason, pc::EndReason::CarrierLost);
         EXPECT_EQ(s.sent.find("the end"), std::string::npos);
       }},
      {"the caller's Ctrl-X (an interrupt due)", 0, [](DisplayRun& r) { r.line.callerTypes("\x18"); }, cutShort},
      {"the caller's other keys", 0, [](DisplayRun& r) { r.line.callerTypes("abc"); }, shownAll},
      {"the sysop's Ctrl-X", 0, [](DisplayRun& r) { r.keys({pc::keyWordForAscii(0x18)}); }, cutShort},
      {"More prompts answered", 10,
       [](DisplayRun& r) {
         r.line.whenSent("edisplay", [&r] { r.line.callerTypes("Y"); });
         r.line.whenSent("edisplay", [&r] { r.line.callerTypes("N"); });
       },
       cutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shown machinesWay, shortWay;
    {
      DisplayRun r(false, c.pageLength);
      machinesWay = r.show(c.during);
    }
    {
      DisplayRun r(true, c.pageLength);
      shortWay = r.show(c.during);
    }
    EXPECT_EQ(shortWay.sent, machinesWay.sent) << c.name;
    EXPECT_EQ(shortWay.screen, machinesWay.screen) << c.name;
    EXPECT_TRUE(shortWay == machinesWay) << c.name;
    c.check(shortWay);
  }
}

}  // namespace
}  // namespace yxtest

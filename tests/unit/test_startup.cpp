// Door start-up common to every board: the configuration, the entry check,
// the numbers and helpers the board files are read with, and every exit.
// Each board family's files have their own suite: test_zelbbs.cpp (DOOR.SYS
// and ZELBBS.CNF) and test_pcboard.cpp.
#include "app/yarvex.h"
#include "door/core/door.h"
#include "door/core/numbers.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/errors.h"
#include "unit/board.h"

namespace yxtest {
namespace {

using door::DOORINFO;

// --- the configuration file -------------------------------------------------------

class Configuration : public BoardTest {
 protected:
  // Reads lines 1 to 3 and items 4 to 17 as MAIN does (without the board).
  pc::RunResult readAll(const std::string& content) {
    writeFile("YARVEX.CNF", content);
    return run([] {
      // Both steps run inside run(), so an error raised in either goes to the door's error trap
      // and comes back as an ordinary ending, not as a failure of the test itself.
      door::OPENCONFIG("YARVEX.CNF");
      yarvex::readConfigItems();
    });
  }
};

// Only a value beginning with N or n opens the door. Y, an empty item, a quoted empty one and a
// blank all leave it restricted, so a spoiled item 17 does not open it by accident.
TEST_F(Configuration, RestrictedFlagAsATable) {
  struct Case {
    std::string item;
    bool open;
  } cases[] = {{"N", true}, {"n", true}, {"NO", true}, {"Y", false}, {"\"\"", false}, {" ", false}, {"", false}};
  for (const Case& c : cases) {
    auto items = configItems();
    // The vector counts from 0 and the items from 1, so index 16 is item 17.
    items[16] = c.item;
    ASSERT_EQ(readAll(crlfLines(items)).ending, pc::Ending::Ended);
    EXPECT_EQ(yarvex::doorIsOpen(), c.open) << "item 17 '" << c.item << "'";
    // Drops the file held in the shared core before the next case writes and opens YARVEX.CNF
    // again.
    door::core.configFile.reset();
  }
}

TEST_F(Configuration, ItemsQuotedUnquotedAndSharingALine) {
  std::string content =
      "C:\\PCB\r\nThe Example Board, Inc.\r\n1\r\n\"C:\\DOOR\\FILES, LST\", 30 ,  65\r\n"
      "\"\"\r\n20\r\nZ,Y\r\nX\r\n\"K K\"\r\nA b  \r\n0\r\nC:\\FILES\r\n2\r\nN\r\n";
  ASSERT_EQ(readAll(content).ending, pc::Ending::Ended);
  EXPECT_EQ(DOORINFO.bbsPath, "C:\\PCB");
  EXPECT_EQ(DOORINFO.bbsName, "The Example Board, Inc.");
  EXPECT_EQ(DOORINFO.isPcBoard, 1);
  const auto& c = yarvex::cfg;
  EXPECT_EQ(c.fileListName, "C:\\DOOR\\FILES, LST");
  EXPECT_EQ(c.entrySeconds, 30);
  EXPECT_EQ(c.entryKey, 65);
  EXPECT_EQ(c.entryPassword, "");
  EXPECT_EQ(c.minSecurity, 20);
  EXPECT_EQ(c.protocolLetter[1], "Z");
  EXPECT_EQ(c.protocolLetter[2], "Y");
  EXPECT_EQ(c.protocolLetter[3], "X");
  EXPECT_EQ(c.protocolLetter[4], "K K");
  EXPECT_EQ(c.protocolLetter[5], "A b");  // inner blanks kept, trailing ones not
  EXPECT_EQ(c.fileDirectory, "C:\\FILES");
  EXPECT_EQ(c.dirListMode, 2);
  EXPECT_EQ(c.restrictedFlag, 'N');
}

// A tie goes to the even neighbour: 2.5 becomes 2, -3.5 becomes -4 and 7.5 becomes 8. Rounding
// halves upward would give 3, -3 and 8, so the first two cases tell the rules apart.
TEST_F(Configuration, NumbersRoundHalfToEven) {
  auto items = configItems();
  items[4] = "2.5";
  items[5] = "-3.5";
  items[7] = "7.5";
  ASSERT_EQ(readAll(crlfLines(items)).ending, pc::Ending::Ended);
  EXPECT_EQ(yarvex::cfg.entrySeconds, 2);
  EXPECT_EQ(yarvex::cfg.entryKey, -4);
  EXPECT_EQ(yarvex::cfg.minSecurity, 8);
}

// Item 3 is rounded first and then compared with 1, so "1.4" still selects PCBoard, while 2 and -1
// do not.
TEST_F(Configuration, BoardTypeFromItem3) {
  struct Case {
    std::string item;
    int16_t pcb;
  } cases[] = {{"1", 1}, {"0", 0}, {"2", 0}, {"-1", 0}, {"1.4", 1}};
  for (const Case& c : cases) {
    auto items = configItems();
    items[2] = c.item;
    readAll(crlfLines(items));
    EXPECT_EQ(DOORINFO.isPcBoard, c.pcb) << c.item;
    door::core.configFile.reset();
  }
}

// Error 62 is reading past the end of the file and 6 is overflow: 40000 does not fit in 16 signed
// bits, whose largest value is 32767. The trap shows the number and lets the program end normally,
// so the ending alone would not reveal the fault.
TEST_F(Configuration, FaultsEndThroughTheErrorTrap) {
  struct Case {
    std::string what;
    std::string content;
    int number;
  } cases[] = {
      {"ends early", crlfLines({"C:\\BBS", "Board", "0", "LIST", "0"}), 62},
      {"ends in line 2", "C:\\BBS\r\n", 62},
      {"beyond 16 bits", crlfLines({"C:\\BBS", "Board", "0", "LIST", "40000"}), 6},
      {"item 3 beyond 16 bits", crlfLines({"C:\\BBS", "Board", "99999"}), 6},
  };
  for (const Case& c : cases) {
    // Clock and screen start afresh in each case; otherwise the pause would be measured from the
    // wrong time and a message from the case before could be found.
    clock.set(at(2026, 12, 22, 14, 0, 0));
    m.screen = pc::TextScreen();
    auto r = readAll(c.content);
    EXPECT_EQ(r.ending, pc::Ending::Ended) << c.what;
    std::string shown = viewportText();
    EXPECT_NE(shown.find("Error in Module ZELTRIX. Error # =  " + std::to_string(c.number)), std::string::npos)
        << c.what << "\n"
        << shown;
    EXPECT_GE(clock.seconds() - at(2026, 12, 22, 14, 0, 0), 4) << "a five-second pause";
  }
}

// Items are known only by their position. With item 14 gone each later one moves up a place, and
// the fault shows only when item 17 is asked for and the file has ended.
TEST_F(Configuration, MissingItem14ShiftsTheRest) {
  auto items = configItems();
  items.erase(items.begin() + 13);
  auto r = readAll(crlfLines(items));
  EXPECT_NE(viewportText().find("Error # =  62"), std::string::npos) << "the file ends one item early";
  (void)r;
}

TEST_F(Configuration, MissingFileShowsItsNameAndWaits) {
  auto r = run([] { door::OPENCONFIG("DOOR2.CNF"); });
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  EXPECT_EQ(row(3), "Could Not Read DOOR2.CNF");
  EXPECT_GE(clock.seconds() - at(2026, 12, 22, 14, 0, 0), 4);
  EXPECT_EQ(row(24), "") << "no status line";
}

TEST_F(Configuration, CommandTailNamesTheFile) {
  writeZelBoard();
  auto items = configItems();
  // Both files get the same items, so only configName can tell which of them was read.
  writeConfig(items, "yarvex.cnf");
  writeConfig(items, "DOOR2.CNF");
  for (std::string tail : {"", " ", "DOOR2.CNF"}) {
    m.setCommandTail(tail);
    // Cleared so that a name left from the previous tail cannot pass for the result of this one.
    yarvex::cfg = {};
    run([] { yarvex::MAIN(); });
    EXPECT_EQ(yarvex::cfg.configName, tail == "DOOR2.CNF" ? "DOOR2.CNF" : "yarvex.cnf");
  }
}

// --- the entry check ------------------------------------------------------------------

class EntryCheck : public BoardTest {
 protected:
  // The tests call ENTRYCHECK() directly, without the door's start-up, so the state it needs is
  // filled in here. The caller's level equals the minimum of 20, the lowest that passes, and 60
  // minutes from now keep the call's time from running out.
  EntryCheck() {
    door::core.crlf = "\r\n";
    remoteCall(19200);
    DOORINFO.ansiOn = 1;
    DOORINFO.securityLevel = 20;
    yarvex::cfg.minSecurity = 20;
    yarvex::cfg.entrySeconds = 30;
    yarvex::cfg.entryKey = 'A';
    yarvex::cfg.entryPassword = "OPEN";
    DOORINFO.minutesAllowed = 60;
    DOORINFO.startTime = door::GETTIME();
  }
  // True when the caller got past the check.
  bool check() {
    // A refusal ends the run inside ENTRYCHECK(), so the assignment after it is reached only by a
    // caller who got through. Resetting the flag first keeps an earlier pass from counting.
    passed_ = false;
    auto r = run([this] {
      yarvex::ENTRYCHECK();
      passed_ = true;
    });
    (void)r;
    if (serial::drv.portOpen == 0) {  // a refusal released it: open again for the next case
      serial::COMOPEN(0, 19200, 0, 0);
      serial::COMSETUP(0, 8);
    }
    return passed_;
  }
  bool passed_ = false;
};

TEST_F(EntryCheck, SecurityFloor) {
  line.callerTypes("A");
  line.callerTypes("open\r");
  EXPECT_TRUE(check());
  DOORINFO.securityLevel = 19;
  line.take();
  line.callerTypes("Aopen\r");
  EXPECT_FALSE(check());
  // Key and password were both right and already typed, yet only the colour sequence goes out: the
  // level is judged before anything is asked.
  EXPECT_EQ(line.sent, "\x1b[0;1;33m") << "refused without a word";
}

// The password is right each time, so the refusal of B comes from the key alone.
TEST_F(EntryCheck, EntryKeyInEitherCaseOtherKeysRefused) {
  for (std::string k : {"A", "a"}) {
    line.take();
    line.callerTypes(k + "open\r");
    EXPECT_TRUE(check()) << k;
  }
  line.callerTypes("Bopen\r");
  EXPECT_FALSE(check());
}

TEST_F(EntryCheck, WaitingOutTheTimeIsRefused) {
  int64_t start = clock.seconds();
  EXPECT_FALSE(check());
  EXPECT_GE(clock.seconds() - start, 30);
}

// With key 0 the caller passes by leaving the keys alone until the time is up, and any key refuses
// him. The password prompt still follows, even for an empty password, so the watch for ':' answers
// it with Enter. A wait of 999 seconds is the exception: running it out refuses the caller, and no
// password is asked for.
TEST_F(EntryCheck, KeyZeroMeansPressNothing) {
  yarvex::cfg.entryKey = 0;
  yarvex::cfg.entrySeconds = 10;
  yarvex::cfg.entryPassword = "";
  int64_t start = clock.seconds();
  onceSent(":", [this] { line.callerTypes("\r"); });
  EXPECT_TRUE(check()) << "nothing pressed for 10 seconds";
  EXPECT_GE(clock.seconds() - start, 10);
  line.callerTypes("X\r");
  EXPECT_FALSE(check()) << "any key is refused";
  yarvex::cfg.entrySeconds = 999;
  watches.clear();
  line.take();
  onceSent(":", [this] { line.callerTypes("\r"); });
  EXPECT_FALSE(check()) << "a wait of 999 seconds that runs out";
  EXPECT_EQ(line.sent.find(':'), std::string::npos);
}

TEST_F(EntryCheck, ZeroSecondsAndKeyZeroPassAtOnce) {
  yarvex::cfg.entryKey = 0;
  yarvex::cfg.entrySeconds = 0;
  // Typed ahead, yet not taken for a forbidden key press: with no seconds to wait, the text is
  // left for the password prompt.
  line.callerTypes("OPEN\r");
  EXPECT_TRUE(check());
}

// The typed text passes if it begins with the password, so OPENSESAME passes for OPEN and anything
// passes for an empty one. Case is ignored only on the typed side: "open" matches "OPEN", but a
// password configured as "Open" is not matched even by itself. One of 21 letters fails although
// typed in full.
TEST_F(EntryCheck, PasswordPrefixRule) {
  struct Case {
    std::string password, typed;
    bool pass;
  } cases[] = {
      {"OPEN", "OPEN", true},
      {"OPEN", "open", true},
      {"OPEN", "OPENSESAME", true},
      {"OPEN", "OPE", false},
      {"OPEN", "XOPEN", false},
      {"Open", "Open", false},
      {std::string(21, 'A'), std::string(21, 'A'), false},
      {"", "", true},
      {"", "anything", true},
  };
  for (const Case& c : cases) {
    yarvex::cfg.entryPassword = c.password;
    line.take();
    // The leading "A" satisfies the entry key, so the result depends on the password alone.
    line.callerTypes("A" + c.typed + "\r");
    EXPECT_EQ(check(), c.pass) << c.password << " / " << c.typed;
  }
}

TEST_F(EntryCheck, ThePasswordIsMaskedOnBothScreens) {
  line.callerTypes("Aopen\r");
  EXPECT_TRUE(check());
  std::string sent = line.take();
  // One star for each of the four letters, with the colour change between the prompt's colon and
  // the stars.
  EXPECT_NE(sent.find(":\x1b[0;1;37m****\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("OPEN"), std::string::npos);
  EXPECT_NE(viewportText().find(":****"), std::string::npos);
}

// --- helpers -----------------------------------------------------------------------------

// Whole numbers from reals round to the nearest, ties to the even one, as
// the processor rounds; past the type's range is an overflow.
TEST(Numbers, RoundingAsATable) {
  struct Case {
    double v;
    int16_t whole;
  } cases[] = {{0.5, 0},  {1.5, 2},    {2.5, 2},  {-0.5, 0},        {-1.5, -2},         {-2.5, -2},
               {2.75, 3}, {-2.75, -3}, {0.49, 0}, {32767.4, 32767}, {-32768.4, -32768}, {1e-300, 0}};
  for (const Case& c : cases) EXPECT_EQ(door::toInt16(c.v), c.whole) << c.v;
  // The range is checked after rounding: 32767.4 in the table still fits, while 32767.5 is a tie
  // that goes to the even 32768 and overflows. At the low end -32768.4 fits and -32768.6 becomes
  // -32769.
  for (double v : {32767.5, -32768.6, 1e300, -1e300}) EXPECT_THROW(door::toInt16(v), pc::RuntimeError) << v;
  // The same rules at 32 bits: this tie goes down to an even number that fits, while 2147483647.5
  // goes up to 2147483648, one past the largest value.
  EXPECT_EQ(door::toInt32(2147483646.5), 2147483646);
  EXPECT_EQ(door::toInt32(12345.5L), 12346);
  EXPECT_EQ(door::toInt32(-2.7L), -3);
  EXPECT_THROW(door::toInt32(2147483647.5L), pc::RuntimeError);
}

// One NUL at the end is removed, then the blanks before it. A second NUL stays, so two at the end
// leave one.
TEST(Helpers, TrimNul) {
  EXPECT_EQ(door::TRIMNUL(""), "");
  EXPECT_EQ(door::TRIMNUL(std::string("AB   ") + '\0'), "AB");
  EXPECT_EQ(door::TRIMNUL(std::string("AB") + '\0' + '\0'), std::string("AB") + '\0');
  EXPECT_EQ(door::TRIMNUL("AB"), "AB");
}

// --- start-up and the exits ------------------------------------------------------------------

class Exits : public BoardTest {
 protected:
  // Sets up the files and the line only; the test calls startDoor() itself, so it can change
  // something first. The rate is the one the port is to be opened with.
  void boardOnCom1(const std::string& rate = "19200") {
    writeZelBoard({{1, "COM1:"}, {2, rate}, {5, "N"}});
    writeConfig(configItems());
    m.attachLine(0, &line);
  }
};

TEST_F(Exits, StartUpDrawsTheStatusLineOpensThePortAndArmsTheBreakKeys) {
  boardOnCom1();
  ASSERT_EQ(startDoor().ending, pc::Ending::Ended);
  EXPECT_EQ(serial::drv.portOpen, 1);
  EXPECT_EQ(line.rate, 19200u);
  EXPECT_EQ(cells(24, 1, 11), " 3 (19200) ");
  EXPECT_EQ(attr(24, 1), 0x70);
  EXPECT_EQ(line.sent, "\x1b[2J");
  // An armed break key is swallowed: press() returns false and nothing reaches the keyboard
  // buffer, also with the right shift key held down.
  EXPECT_FALSE(m.keyboard.press(pc::key::kCtrlC, pc::shift::kCtrl));
  EXPECT_FALSE(m.keyboard.press(0x4600, pc::shift::kCtrl));
  EXPECT_FALSE(m.keyboard.press(pc::key::kCtrlC, pc::shift::kCtrl | pc::shift::kRightShift));
  EXPECT_TRUE(m.keyboard.empty());
  EXPECT_EQ(m.screen.cursorRow(), 0);
}

TEST_F(Exits, StartUpFailuresShowTheirMessageLocally) {
  struct Case {
    std::map<int, std::string> doorSys;
    std::string message;
  } cases[] = {
      {{{1, "COM3:"}}, "Could Not Initialize Communications Port"},
      {{{1, "COM1:"}, {2, "57600"}}, "Could Not Initialize Communications Port"},
  };
  for (const Case& c : cases) {
    writeZelBoard(c.doorSys);
    writeConfig(configItems());
    m.attachLine(0, &line);
    m.screen = pc::TextScreen();
    // The driver state is shared by all cases, so it is reset to keep a port left from one case
    // from affecting the next.
    serial::drv = {};
    startDoor();
    EXPECT_NE(viewportText().find(c.message), std::string::npos);
    EXPECT_EQ(line.sent, "") << "nothing reaches the caller";
    EXPECT_EQ(serial::drv.portOpen, 0) << "the port is released";
  }
  // The files are now taken away one at a time. When both are gone ZELBBS.CNF is the one reported,
  // so it is read before DOOR.SYS. Item 3 set to 1 then leads to the PCBoard files instead.
  writeConfig(configItems());
  ::unlink(path("BBS/DOOR.SYS").c_str());
  m.screen = pc::TextScreen();
  startDoor();
  EXPECT_NE(viewportText().find("Could Not Read DOOR.SYS"), std::string::npos);
  ::unlink(path("BBS/ZELBBS.CNF").c_str());
  m.screen = pc::TextScreen();
  startDoor();
  EXPECT_NE(viewportText().find("Could Not Read ZELBBS.CNF"), std::string::npos);
  auto items = configItems();
  items[2] = "1";
  writeConfig(items);
  m.screen = pc::TextScreen();
  startDoor();
  EXPECT_NE(viewportText().find("Could Not Read PCBOARD.DAT"), std::string::npos);
}

TEST_F(Exits, ReturnToBbsOnBothScreensThenThePortIsReleased) {
  boardOnCom1();
  startDoor();
  // Drops what start-up sent, so the comparison below covers the exit alone.
  line.take();
  int64_t before = clock.seconds();
  auto r = run([] { door::RETURNTOBBS(); });
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  EXPECT_EQ(line.sent, "\x1b[0;1;33m\r\n\r\nReturning to Test Board.\r\n");
  EXPECT_NE(viewportText().find("Returning to Test Board."), std::string::npos);
  EXPECT_EQ(serial::drv.portOpen, 0);
  EXPECT_EQ(m.viewBottom, 24) << "the whole screen given back";
  EXPECT_GE(clock.seconds() - before, 1);
}

TEST_F(Exits, FatalExitWithAnEmptyMessage) {
  boardOnCom1();
  startDoor();
  line.take();
  std::string screenBefore = viewportText();
  run([] { door::FATALEXIT(""); });
  EXPECT_EQ(line.sent, "\x1b[0;1;33m");
  EXPECT_EQ(serial::drv.portOpen, 0);
  DOORINFO.ansiOn = 0;
  // The first exit released the port. It is opened again so that the empty result comes from ANSI
  // being off and not from a closed port.
  serial::COMOPEN(0, 19200, 0, 0);
  line.take();
  run([] { door::FATALEXIT(""); });
  EXPECT_EQ(line.sent, "");
}

// The loss is noticed by the next call that sends. From then on the door works in local mode, so
// both messages appear on the sysop's screen and the line gets nothing.
TEST_F(Exits, LostCarrierLocalOnlyThenTheReturnMessage) {
  boardOnCom1();
  startDoor();
  line.take();
  line.dcd = false;
  run([] { term::SENDLINE("hello", 0, 1); });
  EXPECT_EQ(line.sent, "");
  EXPECT_NE(viewportText().find("Lost Carrier!\n\n\n\nReturning to Test Board."), std::string::npos) << viewportText();
  EXPECT_EQ(serial::drv.portOpen, 0);
  EXPECT_EQ(door::core.localMode, 1);
  // Bit 4 of the interrupt mask stands for IRQ 4, the one COM1 uses; a set bit means that it is
  // blocked again.
  EXPECT_EQ(m.pic.mask() & 0x10, 0x10) << "the IRQ is released";
}

TEST_F(Exits, ErrorTrapShowsItsNumber) {
  boardOnCom1();
  startDoor();
  line.take();
  auto r = run([] { pc::fail(62); });
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  // A positive number is shown with a blank in the place of its sign, hence two blanks before 62
  // but only one before -3 below.
  EXPECT_EQ(row(3), "Error in Module ZELTRIX. Error # =  62");
  EXPECT_EQ(line.sent, "");
  EXPECT_EQ(serial::drv.portOpen, 0);
  m.screen = pc::TextScreen();
  run([] { pc::fail(-3); });
  EXPECT_EQ(row(3), "Error in Module ZELTRIX. Error # = -3");
}

}  // namespace
}  // namespace yxtest

// Door start-up, the configuration, the entry check, the board's files and
// every exit.
#include <cstring>

#include "app/yarvex.h"
#include "door/door.h"
#include "door/numbers.h"
#include "pc/errors.h"
#include "serial/uart.h"
#include "term/term.h"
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
      door::OPENCONFIG("YARVEX.CNF");
      yarvex::readConfigItems();
    });
  }
};

TEST_F(Configuration, RestrictedFlagAsATable) {
  struct Case {
    std::string item;
    bool open;
  } cases[] = {{"N", true}, {"n", true}, {"NO", true}, {"Y", false}, {"\"\"", false}, {" ", false}, {"", false}};
  for (const Case& c : cases) {
    auto items = configItems();
    items[16] = c.item;
    ASSERT_EQ(readAll(crlfLines(items)).ending, pc::Ending::Ended);
    EXPECT_EQ(yarvex::doorIsOpen(), c.open) << "item 17 '" << c.item << "'";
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
  writeConfig(items, "yarvex.cnf");
  writeConfig(items, "DOOR2.CNF");
  for (std::string tail : {"", " ", "DOOR2.CNF"}) {
    m.setCommandTail(tail);
    yarvex::cfg = {};
    run([] { yarvex::MAIN(); });
    EXPECT_EQ(yarvex::cfg.configName, tail == "DOOR2.CNF" ? "DOOR2.CNF" : "yarvex.cnf");
  }
}

// --- the entry check ------------------------------------------------------------------

class EntryCheck : public BoardTest {
 protected:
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
  line.send("A");
  line.send("open\r");
  EXPECT_TRUE(check());
  DOORINFO.securityLevel = 19;
  line.take();
  line.send("Aopen\r");
  EXPECT_FALSE(check());
  EXPECT_EQ(line.sent, "\x1b[0;1;33m") << "refused without a word";
}

TEST_F(EntryCheck, EntryKeyInEitherCaseOtherKeysRefused) {
  for (std::string k : {"A", "a"}) {
    line.take();
    line.send(k + "open\r");
    EXPECT_TRUE(check()) << k;
  }
  line.send("Bopen\r");
  EXPECT_FALSE(check());
}

TEST_F(EntryCheck, WaitingOutTheTimeIsRefused) {
  int64_t start = clock.seconds();
  EXPECT_FALSE(check());
  EXPECT_GE(clock.seconds() - start, 30);
}

TEST_F(EntryCheck, KeyZeroMeansPressNothing) {
  yarvex::cfg.entryKey = 0;
  yarvex::cfg.entrySeconds = 10;
  yarvex::cfg.entryPassword = "";
  int64_t start = clock.seconds();
  onceSent(":", [this] { line.send("\r"); });
  EXPECT_TRUE(check()) << "nothing pressed for 10 seconds";
  EXPECT_GE(clock.seconds() - start, 10);
  line.send("X\r");
  EXPECT_FALSE(check()) << "any key is refused";
  yarvex::cfg.entrySeconds = 999;
  watches.clear();
  line.take();
  onceSent(":", [this] { line.send("\r"); });
  EXPECT_FALSE(check()) << "a wait of 999 seconds that runs out";
  EXPECT_EQ(line.sent.find(':'), std::string::npos);
}

TEST_F(EntryCheck, ZeroSecondsAndKeyZeroPassAtOnce) {
  yarvex::cfg.entryKey = 0;
  yarvex::cfg.entrySeconds = 0;
  line.send("OPEN\r");
  EXPECT_TRUE(check());
}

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
    line.send("A" + c.typed + "\r");
    EXPECT_EQ(check(), c.pass) << c.password << " / " << c.typed;
  }
}

TEST_F(EntryCheck, ThePasswordIsMaskedOnBothScreens) {
  line.send("Aopen\r");
  EXPECT_TRUE(check());
  std::string sent = line.take();
  EXPECT_NE(sent.find(":\x1b[0;1;37m****\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("OPEN"), std::string::npos);
  EXPECT_NE(viewportText().find(":****"), std::string::npos);
}

// --- DOOR.SYS and ZELBBS.CNF -------------------------------------------------------------

class ZelBoard : public BoardTest {
 protected:
  pc::RunResult read(const std::map<int, std::string>& changes = {}, bool marker = true,
                     const std::string& sysop = "JOHN DOE") {
    writeZelBoard(changes, marker, sysop);
    DOORINFO = {};
    DOORINFO.bbsPath = "C:\\BBS";
    door::core.localMode = 0;
    pc::onRuntimeError(&door::ERRORTRAP);
    return run([] {
      ASSERT_EQ(door::READBBSCONFIG(), 0);
      ASSERT_EQ(door::READDROPFILE(), 0);
    });
  }
};

TEST_F(ZelBoard, TheFieldsOf52LinesAsBoardsWriteThem) {
  ASSERT_EQ(read().ending, pc::Ending::Ended);
  EXPECT_EQ(DOORINFO.sysopName, "JOHN DOE");
  EXPECT_EQ(DOORINFO.usersPath, "C:\\USERS");
  EXPECT_EQ(DOORINFO.extraPath, "C:\\BBS\\WORK");
  EXPECT_EQ(DOORINFO.comPort, 0);
  EXPECT_EQ(door::core.localMode, 1);
  EXPECT_EQ(DOORINFO.connectBaud, 2400);
  EXPECT_EQ(DOORINFO.dataBits, 8);
  EXPECT_EQ(DOORINFO.nodeNumber, 3);
  EXPECT_EQ(DOORINFO.dteRate, 2400);
  EXPECT_EQ(DOORINFO.displayOn, 1);
  EXPECT_EQ(DOORINFO.printerOn, 0);
  EXPECT_EQ(DOORINFO.pageBell, 1);
  EXPECT_EQ(DOORINFO.callerAlarm, 0);
  EXPECT_EQ(DOORINFO.userName, "JOHN DOE");
  EXPECT_EQ(DOORINFO.firstName, "John");
  EXPECT_EQ(DOORINFO.lastName, "Doe");
  EXPECT_EQ(DOORINFO.city, "Springfield");
  EXPECT_EQ(DOORINFO.homePhone, "555-0100");
  EXPECT_EQ(DOORINFO.businessPhone, "555-0199");
  EXPECT_EQ(DOORINFO.password, "SECRET");
  EXPECT_EQ(DOORINFO.securityLevel, 110);
  EXPECT_EQ(DOORINFO.timesOn, 42);
  EXPECT_EQ(DOORINFO.lastDate, "12/20/26");
  EXPECT_EQ(DOORINFO.minutesAllowed, 60);
  EXPECT_EQ(DOORINFO.ansiOn, 1);
  EXPECT_EQ(DOORINFO.pageLength, 23);
  EXPECT_EQ(DOORINFO.expertMode, 0);
  EXPECT_EQ(DOORINFO.expireDate, "12/31/27");
  EXPECT_EQ(DOORINFO.userRecord, 7);
  EXPECT_EQ(DOORINFO.uploads, 5);
  EXPECT_EQ(DOORINFO.downloads, 17);
  EXPECT_EQ(DOORINFO.bytesDownloaded, 123456);
  EXPECT_EQ(DOORINFO.dailyLimitK, 9999);
}

TEST_F(ZelBoard, LineConversionsAsATable) {
  struct Case {
    int line;
    std::string text;
    std::function<int64_t()> field;
    int64_t expected;
  } cases[] = {
      {1, "COM2:", [] { return DOORINFO.comPort; }, 2},
      {1, "COM0:", [] { return door::core.localMode; }, 1},
      {1, "COM", [] { return DOORINFO.comPort; }, 0},
      {1, "COMX:", [] { return DOORINFO.comPort; }, 0},
      {5, "Y", [] { return DOORINFO.dteRate; }, 19200},
      {5, "Yes", [] { return DOORINFO.dteRate; }, 19200},
      {5, "38400", [] { return DOORINFO.dteRate; }, 38400},
      {5, "n", [] { return DOORINFO.dteRate; }, 0},
      {6, "Yes", [] { return DOORINFO.displayOn; }, 1},
      {6, "y", [] { return DOORINFO.displayOn; }, 0},
      {6, "", [] { return DOORINFO.displayOn; }, 0},
      {20, "gr", [] { return DOORINFO.ansiOn; }, 0},
      {20, "GR ", [] { return DOORINFO.ansiOn; }, 0},
      {20, "NG", [] { return DOORINFO.ansiOn; }, 0},
      {22, "Y", [] { return DOORINFO.expertMode; }, 1},
      {22, "Yes", [] { return DOORINFO.expertMode; }, 0},
      {15, "  250 points", [] { return DOORINFO.securityLevel; }, 250},
      {15, "none", [] { return DOORINFO.securityLevel; }, 0},
      {30, "99999999999", [] { return 0; }, -6},  // beyond 32 bits: the error trap
      {19, "40000", [] { return 0; }, -6},        // beyond 16 bits
  };
  for (const Case& c : cases) {
    m.screen = pc::TextScreen();
    auto r = read({{c.line, c.text}});
    if (c.expected < 0) {
      EXPECT_NE(viewportText().find("Error # =  " + std::to_string(-c.expected)), std::string::npos) << c.line;
    } else {
      EXPECT_EQ(c.field(), c.expected) << "line " << c.line << " '" << c.text << "'";
    }
    (void)r;
  }
}

TEST_F(ZelBoard, NameSplitAndTheSysopRule) {
  struct Case {
    std::string name, first, last;
  } cases[] = {
      {"JOHN DOE", "John", "Doe"},          {"mary ann smith", "Mary", "Ann smith"},
      {"GANDALF", "Gandalf", ""},           {"SYSOP", "John doe", ""},
      {"SYSOP SMITH", "John doe", "Smith"}, {"Sysop", "Sysop", ""},
      {" LEADING", "", "Leading"},          {"TRAIL ", "Trail", ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(read({{10, c.name}}).ending, pc::Ending::Ended);
    EXPECT_EQ(DOORINFO.userName, c.name);
    EXPECT_EQ(DOORINFO.firstName, c.first) << c.name;
    EXPECT_EQ(DOORINFO.lastName, c.last) << c.name;
  }
}

TEST_F(ZelBoard, MarkerFilesDecideTheNode) {
  read({{4, "3"}}, true);
  EXPECT_EQ(DOORINFO.nodeNumber, 3);
  read({{4, "3"}}, false);
  EXPECT_EQ(DOORINFO.nodeNumber, 0);
  writeFile("USERS/DUMMY.LOK", "");
  DOORINFO = {};
  DOORINFO.bbsPath = "C:\\BBS";
  writeFile("BBS/DOOR.SYS", crlfLines(doorSysLines({{4, "5"}})));
  run([] {
    door::READBBSCONFIG();
    door::READDROPFILE();
  });
  EXPECT_EQ(DOORINFO.nodeNumber, 5);
}

TEST_F(ZelBoard, SysopNameThroughTrimNul) {
  read({}, true, std::string("JOHN DOE       ") + '\0');
  EXPECT_EQ(DOORINFO.sysopName, "JOHN DOE");
  read({}, true, std::string("JOHN DOE") + '\0' + "       ");
  EXPECT_EQ(DOORINFO.sysopName, std::string("JOHN DOE") + '\0');
}

TEST_F(ZelBoard, ThirtyLinesEndThroughTheErrorTrap) {
  auto r = read({{-30, ""}});
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  EXPECT_NE(viewportText().find("Error # =  62"), std::string::npos);
}

TEST_F(ZelBoard, LowerCaseLfOnlyDoorSysStartsTheDoor) {
  makeDir("BBS");
  makeDir("USERS");
  writeFile("BBS/zelbbs.cnf", std::string(258, ' '));
  std::string lf;
  for (const auto& l : doorSysLines({{1, "COM1:"}})) lf += l + "\n";
  writeFile("BBS/door.sys", lf);
  DOORINFO.bbsPath = "C:\\BBS";
  run([] {
    ASSERT_EQ(door::READBBSCONFIG(), 0);
    ASSERT_EQ(door::READDROPFILE(), 0);
  });
  EXPECT_EQ(DOORINFO.comPort, 1);
  EXPECT_EQ(DOORINFO.dailyLimitK, 9999);
}

TEST_F(ZelBoard, AShortZelbbsCnfReadsAsBlanks) {
  makeDir("BBS");
  writeFile("BBS/ZELBBS.CNF", "SAM");
  writeFile("BBS/DOOR.SYS", crlfLines(doorSysLines()));
  DOORINFO.bbsPath = "C:\\BBS";
  run([] { ASSERT_EQ(door::READBBSCONFIG(), 0); });
  EXPECT_EQ(DOORINFO.sysopName, "SAM");
  EXPECT_EQ(DOORINFO.usersPath, "");
}

TEST_F(ZelBoard, MissingFilesReturnOne) {
  DOORINFO.bbsPath = "C:\\NOWHERE";
  int16_t a = -1, b = -1;
  run([&] {
    a = door::READBBSCONFIG();
    b = door::READDROPFILE();
  });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

// --- PCBoard -----------------------------------------------------------------------------

class PcBoard : public BoardTest {
 protected:
  PcBoard() {
    makeDir("PCB");
    DOORINFO.bbsPath = "C:\\PCB";
    DOORINFO.isPcBoard = 1;
    sys_.assign(128, ' ');
    put(sys_, 0, "-1");
    put(sys_, 2, " 0");
    put(sys_, 4, "-1");
    put(sys_, 6, "1 ");
    put(sys_, 11, "Y");
    put(sys_, 13, "19200");
    put(sys_, 18, "14400");
    le(sys_, 23, 2);
    put(sys_, 40, "PASSWORD    ");
    le(sys_, 63, 2048);
    put(sys_, 84, "JOHN DOE");
    le(sys_, 109, 45);
    put(sys_, 125, "2");
    user_.assign(800, ' ');
    put(user_, 400 + 25, "Portland");
    put(user_, 400 + 61, "555-1111");
    put(user_, 400 + 74, "555-2222");
    put(user_, 400 + 87, "930415");
    put(user_, 400 + 98, "Y");
    user_[400 + 107] = char(200);
    le(user_, 400 + 108, 321);
    user_[400 + 110] = char(0);
    le(user_, 400 + 111, 4);
    le(user_, 400 + 113, -2);
    put(user_, 400 + 185, "991231");
    const unsigned char mbf[8] = {0x00, 0x00, 0x00, 0xA0, 0xA2, 0x79, 0x6B, 0x9B};  // 123456789
    std::memcpy(&user_[400 + 208], mbf, 8);
  }
  static void put(std::string& rec, size_t at, const std::string& s) { rec.replace(at, s.size(), s); }
  static void le(std::string& rec, size_t at, int16_t v) {
    rec[at] = char(v & 0xFF);
    rec[at + 1] = char((v >> 8) & 0xFF);
  }
  std::vector<std::string> dat(const std::string& version = "PCBoard Version 14.5") {
    std::vector<std::string> l(91, "");
    l[0] = version;
    l[1] = "JOHN DOE";
    l[26] = "C:\\PCB\\MAIN";
    l[28] = "C:\\PCB\\USERS";
    l[89] = "-1";
    l[90] = "3";
    return l;
  }
  pc::RunResult read() {
    writeFile("PCB/PCBOARD.SYS", sys_);
    writeFile("PCB/USERS", user_);
    if (readFile("PCB/PCBOARD.DAT").empty()) writeFile("PCB/PCBOARD.DAT", crlfLines(dat()));
    pc::onRuntimeError(&door::ERRORTRAP);
    result1_ = result2_ = -1;
    return run([this] {
      result1_ = door::READBBSCONFIG();
      result2_ = door::READDROPFILE();
    });
  }
  std::string sys_, user_;
  int16_t result1_ = -1, result2_ = -1;
};

TEST_F(PcBoard, TheRecordsFields) {
  OpenRecorder opened;
  m.dos.observer = &opened;
  ASSERT_EQ(read().ending, pc::Ending::Ended);
  m.dos.observer = nullptr;
  ASSERT_EQ(result1_, 0);
  ASSERT_EQ(result2_, 0);
  EXPECT_EQ(DOORINFO.sysopName, "JOHN DOE");
  EXPECT_EQ(DOORINFO.extraPath, "C:\\PCB\\MAIN");
  EXPECT_EQ(DOORINFO.usersPath, "C:\\PCB\\USERS");
  EXPECT_EQ(DOORINFO.nodeNumber, 3);
  EXPECT_EQ(DOORINFO.displayOn, 1);
  EXPECT_EQ(DOORINFO.printerOn, 0);
  EXPECT_EQ(DOORINFO.pageBell, 1);
  EXPECT_EQ(DOORINFO.callerAlarm, 0);
  EXPECT_EQ(DOORINFO.ansiOn, 1);
  EXPECT_EQ(DOORINFO.dteRate, 19200);
  EXPECT_EQ(DOORINFO.connectBaud, 14400);
  EXPECT_EQ(DOORINFO.comPort, 2);
  EXPECT_EQ(door::core.localMode, 0);
  EXPECT_EQ(DOORINFO.userRecord, 2);
  EXPECT_EQ(DOORINFO.password, "PASSWORD");
  EXPECT_EQ(DOORINFO.dailyLimitK, 2048);
  EXPECT_EQ(DOORINFO.userName, "JOHN DOE");
  EXPECT_EQ(DOORINFO.firstName, "John");
  EXPECT_EQ(DOORINFO.lastName, "Doe");
  EXPECT_EQ(DOORINFO.minutesAllowed, 45);
  EXPECT_EQ(DOORINFO.dataBits, 8);
  EXPECT_EQ(DOORINFO.city, "Portland");
  EXPECT_EQ(DOORINFO.businessPhone, "555-1111");
  EXPECT_EQ(DOORINFO.homePhone, "555-2222");
  EXPECT_EQ(DOORINFO.lastDate, "04/15/93");
  EXPECT_EQ(DOORINFO.expireDate, "12/31/99");
  EXPECT_EQ(DOORINFO.expertMode, 1);
  EXPECT_EQ(DOORINFO.securityLevel, 200);
  EXPECT_EQ(DOORINFO.timesOn, 321);
  EXPECT_EQ(DOORINFO.pageLength, 0);
  EXPECT_EQ(DOORINFO.uploads, 4);
  EXPECT_EQ(DOORINFO.downloads, -2);
  EXPECT_EQ(DOORINFO.bytesDownloaded, 123456789);
  ASSERT_FALSE(opened.opens.empty());
  EXPECT_EQ(opened.opens.back().name, "C:\\PCB\\USERS");
  EXPECT_EQ(opened.opens.back().share, pc::Share::DenyNone) << "a board with nodes shares the users file";
}

TEST_F(PcBoard, LocalAndTheSysopName) {
  put(sys_, 18, "Local");
  put(sys_, 84, "SYSOP                    ");
  read();
  EXPECT_EQ(DOORINFO.connectBaud, 2400);
  EXPECT_EQ(DOORINFO.comPort, 0);
  EXPECT_EQ(door::core.localMode, 1);
  EXPECT_EQ(DOORINFO.firstName, "John doe");
  put(sys_, 18, "local");
  read();
  EXPECT_EQ(DOORINFO.connectBaud, 0);
  EXPECT_EQ(DOORINFO.comPort, 2);
}

TEST_F(PcBoard, VersionLineAndNodeLines) {
  struct Case {
    std::string version, line90, line91;
    int16_t node;
    bool wrongVersion;
  } cases[] = {
      {"PCBoard Version 14.5", "0", "7", 0, false},
      {"1.14", "-1", "3", 3, false},
      {"PCBoard Version 15.0", "0", "", 0, true},
      {"14", "0 ", "4", 4, false},
  };
  for (const Case& c : cases) {
    auto l = dat(c.version);
    l[89] = c.line90;
    l[90] = c.line91;
    writeFile("PCB/PCBOARD.DAT", crlfLines(l));
    m.screen = pc::TextScreen();
    DOORINFO.nodeNumber = -1;
    read();
    if (c.wrongVersion) {
      EXPECT_NE(viewportText().find("Wrong Version Of PCBOARD.DAT!"), std::string::npos);
      EXPECT_EQ(result1_, -1) << "the door ended";
    } else {
      EXPECT_EQ(DOORINFO.nodeNumber, c.node) << c.version << " " << c.line90;
    }
  }
}

TEST_F(PcBoard, ShortFilesAndRecords) {
  // A users file that ends inside the record: the fields stay empty.
  user_.resize(500);
  read();
  EXPECT_EQ(result2_, 0);
  EXPECT_EQ(DOORINFO.city, "");
  EXPECT_EQ(DOORINFO.securityLevel, 0);
  // Record 1 reads the first 400 bytes.
  user_.assign(400, ' ');
  put(user_, 25, "First");
  le(sys_, 23, 1);
  read();
  EXPECT_EQ(DOORINFO.city, "First");
  // A record number below 1 and a PCBOARD.SYS under 128 bytes end through the trap.
  le(sys_, 23, 0);
  m.screen = pc::TextScreen();
  read();
  EXPECT_NE(viewportText().find("Error # =  63"), std::string::npos);
  sys_.resize(100);
  m.screen = pc::TextScreen();
  read();
  EXPECT_NE(viewportText().find("Error # =  62"), std::string::npos);
}

// Whole numbers from reals round to the nearest, ties to the even one, as
// the processor rounds; past the type's range is an overflow.
TEST(Numbers, RoundingAsATable) {
  struct Case {
    double v;
    int16_t whole;
  } cases[] = {{0.5, 0},  {1.5, 2},    {2.5, 2},  {-0.5, 0},        {-1.5, -2},         {-2.5, -2},
               {2.75, 3}, {-2.75, -3}, {0.49, 0}, {32767.4, 32767}, {-32768.4, -32768}, {1e-300, 0}};
  for (const Case& c : cases) EXPECT_EQ(door::toInt16(c.v), c.whole) << c.v;
  for (double v : {32767.5, -32768.6, 1e300, -1e300}) EXPECT_THROW(door::toInt16(v), pc::RuntimeError) << v;
  EXPECT_EQ(door::toInt32(2147483646.5), 2147483646);
  EXPECT_EQ(door::toInt32(12345.5L), 12346);
  EXPECT_EQ(door::toInt32(-2.7L), -3);
  EXPECT_THROW(door::toInt32(2147483647.5L), pc::RuntimeError);
}

TEST_F(PcBoard, MbfRealsAsATable) {
  struct Case {
    unsigned char bytes[8];
    int32_t value;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0x81}, 1},     {{0, 0, 0, 0, 0, 0, 0x20, 0x82}, 2},  // 2.5 to the even 2
      {{0, 0, 0, 0, 0, 0, 0x60, 0x82}, 4},                                        // 3.5 to the even 4
      {{0, 0, 0, 0, 0, 0, 0xE0, 0x83}, -7}, {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(door::toInt32(door::mbfDouble(c.bytes)), c.value);
  const unsigned char big[8] = {0x00, 0x00, 0x00, 0x00, 0xF9, 0x02, 0x15, 0xA1};  // 5e9
  std::memcpy(&user_[400 + 208], big, 8);
  read();
  EXPECT_NE(viewportText().find("Error # =  6"), std::string::npos);
}

TEST_F(PcBoard, MissingUsersFileIsNoError) {
  writeFile("PCB/PCBOARD.DAT", crlfLines(dat()));
  writeFile("PCB/PCBOARD.SYS", sys_);
  run([this] {
    result1_ = door::READBBSCONFIG();
    result2_ = door::READDROPFILE();
  });
  EXPECT_EQ(result2_, 0);
  EXPECT_EQ(DOORINFO.city, "");
  EXPECT_EQ(DOORINFO.userName, "JOHN DOE");
}

// --- helpers -----------------------------------------------------------------------------

TEST(Helpers, TrimNul) {
  EXPECT_EQ(door::TRIMNUL(""), "");
  EXPECT_EQ(door::TRIMNUL(std::string("AB   ") + '\0'), "AB");
  EXPECT_EQ(door::TRIMNUL(std::string("AB") + '\0' + '\0'), std::string("AB") + '\0');
  EXPECT_EQ(door::TRIMNUL("AB"), "AB");
}

// --- start-up and the exits ------------------------------------------------------------------

class Exits : public BoardTest {
 protected:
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
    serial::drv = {};
    startDoor();
    EXPECT_NE(viewportText().find(c.message), std::string::npos);
    EXPECT_EQ(line.sent, "") << "nothing reaches the caller";
    EXPECT_EQ(serial::drv.portOpen, 0) << "the port is released";
  }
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
  serial::COMOPEN(0, 19200, 0, 0);
  line.take();
  run([] { door::FATALEXIT(""); });
  EXPECT_EQ(line.sent, "");
}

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
  EXPECT_EQ(m.pic.mask() & 0x10, 0x10) << "the IRQ is released";
}

TEST_F(Exits, ErrorTrapShowsItsNumber) {
  boardOnCom1();
  startDoor();
  line.take();
  auto r = run([] { pc::fail(62); });
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  EXPECT_EQ(row(3), "Error in Module ZELTRIX. Error # =  62");
  EXPECT_EQ(line.sent, "");
  EXPECT_EQ(serial::drv.portOpen, 0);
  m.screen = pc::TextScreen();
  run([] { pc::fail(-3); });
  EXPECT_EQ(row(3), "Error in Module ZELTRIX. Error # = -3");
}

}  // namespace
}  // namespace yxtest

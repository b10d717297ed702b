// The ZEL BBS family's files as DOORINIT reads them: DOOR.SYS's 52 lines
// and ZELBBS.CNF's record, the marker file that decides the node, and what
// a short or missing file does.
#include <functional>

#include "door/core/door.h"
#include "pc/errors.h"
#include "unit/board.h"

namespace yxtest {
namespace {

using door::DOORINFO;

// --- DOOR.SYS and ZELBBS.CNF -------------------------------------------------------------

class ZelBoard : public BoardTest {
 protected:
  // Writes a complete board, with the DOOR.SYS lines in changes replaced by number, and reads it
  // back. The config comes first, because it supplies the users directory where the marker files
  // lie.
  pc::RunResult read(const std::map<int, std::string>& changes = {}, bool marker = true,
                     const std::string& sysop = "JOHN DOE") {
    writeZelBoard(changes, marker, sysop);
    // Tables call read() repeatedly, so old values must go or a field that was not read could
    // still pass. localMode lives outside DOORINFO and needs its own reset.
    DOORINFO = {};
    DOORINFO.bbsPath = "C:\\BBS";
    door::core.localMode = 0;
    // With the trap set, a runtime error ends the run with its number on the screen, which is what
    // the failing cases look for.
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
  // Port 0 in the default file means there is no line, and this is what switches localMode on just
  // below.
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
    // A new screen keeps the error text of an earlier row from satisfying a later one.
    m.screen = pc::TextScreen();
    auto r = read({{c.line, c.text}});
    if (c.expected < 0) {
      EXPECT_NE(viewportText().find("Error # =  " + std::to_string(-c.expected)), std::string::npos) << c.line;
    } else {
      // The field is read through a function because its value exists only after this row's run.
      EXPECT_EQ(c.field(), c.expected) << "line " << c.line << " '" << c.text << "'";
    }
    (void)r;
  }
}

// The name splits at the first blank, and each part gets one capital with the rest in lower case,
// so "mary ann smith" gives "Mary" and "Ann smith". A first word of exactly SYSOP is replaced by
// the whole sysop name, "John doe"; "Sysop" is left alone.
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
    // Only the two parts are changed; the full name stays as the board wrote it.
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
  // Any further marker is made by hand here, so the two readers are called directly and not
  // through read(), which would write the board again.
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

// Trimming handles a NUL only at the very end, and then the blanks before it go too. With blanks
// after the NUL, just those blanks are cut and the NUL stays in the name.
TEST_F(ZelBoard, SysopNameThroughTrimNul) {
  read({}, true, std::string("JOHN DOE       ") + '\0');
  EXPECT_EQ(DOORINFO.sysopName, "JOHN DOE");
  read({}, true, std::string("JOHN DOE") + '\0' + "       ");
  EXPECT_EQ(DOORINFO.sysopName, std::string("JOHN DOE") + '\0');
}

// The key -30 asks for a file of only 30 lines. Reading on past its end raises error 62, and the
// trap turns that into an orderly end.
TEST_F(ZelBoard, ThirtyLinesEndThroughTheErrorTrap) {
  auto r = read({{-30, ""}});
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  EXPECT_NE(viewportText().find("Error # =  62"), std::string::npos);
}

// The door asks for its files by DOS names, so lower case names on disk must be found too, and a
// bare LF must end a line as CR LF does.
TEST_F(ZelBoard, LowerCaseLfOnlyDoorSysStartsTheDoor) {
  makeDir("BBS");
  makeDir("USERS");
  writeFile("BBS/zelbbs.cnf", yxrecords::zelRecord("", "", ""));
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

// Three bytes are far less than a full record. The fields beyond them count as blank and are
// trimmed to empty strings, with no error.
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
  // Starting at -1 shows that each 1 really came from its call. The second reader is called even
  // though the first found nothing.
  int16_t a = -1, b = -1;
  run([&] {
    a = door::READBBSCONFIG();
    b = door::READDROPFILE();
  });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace yxtest

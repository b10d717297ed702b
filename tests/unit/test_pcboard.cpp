// The PCBoard family's files as DOORINIT reads them: PCBOARD.DAT's version
// and node lines, PCBOARD.SYS's record, the caller's record in the users
// file with its MBF reals, and what short or missing files do.
#include <cstring>

#include "door/core/door.h"
#include "door/core/numbers.h"
#include "pc/errors.h"
#include "unit/board.h"

namespace yxtest {
namespace {

using door::DOORINFO;

// --- PCBoard -----------------------------------------------------------------------------

class PcBoard : public BoardTest {
 protected:
  // The two records start out complete and valid. A test changes just the bytes it is about and
  // then calls read(), which writes them to disk.
  PcBoard() {
    makeDir("PCB");
    DOORINFO.bbsPath = "C:\\PCB";
    DOORINFO.isPcBoard = 1;
    sys_ = yxrecords::pcboardSys();
    user_ = yxrecords::pcboardUsers();
  }
  static void put(std::string& rec, size_t at, const std::string& s) { yxrecords::put(rec, at, s); }
  static void le(std::string& rec, size_t at, int16_t v) { yxrecords::le16(rec, at, v); }
  static std::vector<std::string> dat(const std::string& version = "PCBoard Version 14.5") {
    return yxrecords::pcboardDatLines(version);
  }
  pc::RunResult read() {
    writeFile("PCB/PCBOARD.SYS", sys_);
    writeFile("PCB/USERS", user_);
    // A PCBOARD.DAT that a test has written itself is kept; the standard one is filled in only
    // when there is none.
    if (readFile("PCB/PCBOARD.DAT").empty()) writeFile("PCB/PCBOARD.DAT", crlfLines(dat()));
    pc::onRuntimeError(&door::ERRORTRAP);
    // Both results start at -1, so a step that ended the run before returning can be told from one
    // that returned 0.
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
  // Records are 400 bytes long and numbered from 1, so record 2 starts at byte 400 of the users
  // file.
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
  // The users file is opened last, after the board's own files, so its entry is at the back.
  EXPECT_EQ(opened.opens.back().name, "C:\\PCB\\USERS");
  EXPECT_EQ(opened.opens.back().share, pc::Share::DenyNone) << "a board with nodes shares the users file";
}

TEST_F(PcBoard, LocalAndTheSysopName) {
  // The word is matched with its case. "Local" gives a local call with port 0 and 2400 baud;
  // "local" further down is read as a speed, which comes to 0, and the port stays 2.
  put(sys_, 18, "Local");
  put(sys_, 84, "SYSOP                    ");
  read();
  EXPECT_EQ(DOORINFO.connectBaud, 2400);
  EXPECT_EQ(DOORINFO.comPort, 0);
  EXPECT_EQ(door::core.localMode, 1);
  // For SYSOP the sysop's name from PCBOARD.DAT is used. It stays in one piece, with only its
  // first letter left as a capital.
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
    // A number no case expects is put in first, so one left over from the case before cannot pass
    // the check.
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
  // Offset 23 of PCBOARD.SYS holds the number of the caller's users record, as a 16-bit value with
  // the low byte first.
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

TEST_F(PcBoard, MbfRealsAsATable) {
  struct Case {
    unsigned char bytes[8];
    int32_t value;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0x81}, 1},     {{0, 0, 0, 0, 0, 0, 0x20, 0x82}, 2},  // 2.5 to the even 2
      {{0, 0, 0, 0, 0, 0, 0x60, 0x82}, 4},                                        // 3.5 to the even 4
      {{0, 0, 0, 0, 0, 0, 0xE0, 0x83}, -7}, {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  // The reals go through the same rounding as other numbers, so ties land on the even neighbour:
  // 2.5 gives 2 and 3.5 gives 4.
  for (const Case& c : cases) EXPECT_EQ(door::toInt32(door::mbfDouble(c.bytes)), c.value);
  const unsigned char big[8] = {0x00, 0x00, 0x00, 0x00, 0xF9, 0x02, 0x15, 0xA1};  // 5e9
  // The real at offset 208 of record 2 is replaced. Since 5e9 is above 2147483647, the largest
  // 32-bit value, reading the record ends with error 6, the overflow.
  std::memcpy(&user_[400 + 208], big, 8);
  read();
  EXPECT_NE(viewportText().find("Error # =  6"), std::string::npos);
}

TEST_F(PcBoard, MissingUsersFileIsNoError) {
  writeFile("PCB/PCBOARD.DAT", crlfLines(dat()));
  writeFile("PCB/PCBOARD.SYS", sys_);
  // read() is not used here because it would create the users file. The user name is still filled
  // in, as it comes from PCBOARD.SYS, while the fields of the users record stay empty.
  run([this] {
    result1_ = door::READBBSCONFIG();
    result2_ = door::READDROPFILE();
  });
  EXPECT_EQ(result2_, 0);
  EXPECT_EQ(DOORINFO.city, "");
  EXPECT_EQ(DOORINFO.userName, "JOHN DOE");
}

}  // namespace
}  // namespace yxtest

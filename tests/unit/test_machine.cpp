// The stand-in PC and the local console writer on it (the ANSI driver's
// own cases are tests/unit/data/ansi.txt, run by test_ansi.cpp).
#include <dirent.h>
#include <sys/stat.h>

#include "console/console.h"
#include "door/core/door.h"
#include "pc/errors.h"
#include "pc/shell.h"
#include "unit/support.h"

namespace yxtest {
namespace {

using console::KEYPEEK;
using console::KEYREAD;
using console::LOCALWRITE;
using console::STATUSWRITE;

// Rows and columns come in two countings here. m.screen's put and setCursor count from 0, while
// LOCALWRITE's reported position and the cells(), row() and attr() checks count from 1, so
// setCursor(22, 5) is row 23, column 6. write() leaves the position reported after the text in
// row_ and col_, which each test then checks.
class ConsoleWriter : public DoorTest {
 protected:
  // Gives each row its own letter, A on row 1 to Y on row 25, so that a scroll shows as letters
  // one row higher than they were. The last two rows, X and Y, are the status rows and get
  // attribute 0x70; the 23 above them form the viewport with 0x1E.
  void fillRows() {
    for (int r = 0; r < 25; ++r)
      for (int c = 0; c < 80; ++c) m.screen.put(r, c, uint8_t('A' + r), r >= 23 ? 0x70 : 0x1E);
  }
  void write(const std::string& text) { LOCALWRITE(text, row_, col_); }
  int16_t row_ = 0, col_ = 0;
};

TEST_F(ConsoleWriter, LineEndOnRow23ScrollsOnlyTheViewport) {
  fillRows();
  m.screen.setCursor(22, 5);
  write("\r\n");
  // After one scroll row r holds what row r + 1 held: row 1 shows B and row 22 shows W, which
  // fillRows() had put on row 23.
  for (int r = 1; r <= 22; ++r) EXPECT_EQ(cells(r, 1, 1), std::string(1, char('A' + r))) << "row " << r;
  EXPECT_EQ(row(23), "");
  // The row that comes in at the bottom is blank with the plain attribute 0x07, not the 0x1E of
  // the rows around it.
  EXPECT_EQ(attr(23, 1), 0x07);
  EXPECT_EQ(cells(24, 1, 3), "XXX");
  EXPECT_EQ(cells(25, 1, 3), "YYY");
  EXPECT_EQ(attr(24, 1), 0x70);
  EXPECT_EQ(row_, 23);
  EXPECT_EQ(col_, 1);
}

TEST_F(ConsoleWriter, TextEndingInColumn80OfRow23ScrollsOnceAtTheEnd) {
  fillRows();
  // Column 75 counted from 0 is column 76, so the five characters end exactly in column 80. The
  // scroll comes with the last of them and not with the next write, which is why the text is found
  // on row 22 and the cursor is already reported at row 23, column 1.
  m.screen.setCursor(22, 75);
  write("12345");
  EXPECT_EQ(cells(22, 76, 5), "12345");  // moved up one row
  EXPECT_EQ(row(23), "");
  EXPECT_EQ(cells(22, 1, 1), "W");
  EXPECT_EQ(cells(21, 1, 1), "V");
  EXPECT_EQ(row_, 23);
  EXPECT_EQ(col_, 1);
}

TEST_F(ConsoleWriter, EmptyTextReportsTheCursorAndLeavesTheStatusRows) {
  m.screen.setCursor(9, 4);
  write("");
  EXPECT_EQ(row_, 10);
  EXPECT_EQ(col_, 5);
  fillRows();
  m.screen.setCursor(24, 3);  // left on row 25 by a status write
  // Even with nothing to write, a cursor below the viewport is reported as row 23, column 1, so a
  // caller is not handed a position on the status rows.
  write("");
  EXPECT_EQ(row_, 23);
  EXPECT_EQ(col_, 1);
  EXPECT_EQ(cells(25, 1, 3), "YYY");
}

TEST_F(ConsoleWriter, CursorLeftOnRow25ScrollsBeforeTheFirstCharacter) {
  fillRows();
  m.screen.setCursor(24, 10);
  write("Z");
  // The blank after the Z shows that the row was scrolled in empty before the character was put.
  // Without the scroll the second cell would still hold fillRows()' W.
  EXPECT_EQ(cells(23, 1, 2), "Z ");
  EXPECT_EQ(cells(22, 1, 1), "W");
  EXPECT_EQ(cells(25, 1, 3), "YYY");
  EXPECT_EQ(row_, 23);
  EXPECT_EQ(col_, 2);
}

TEST_F(ConsoleWriter, AnsiColoursTheSysopsScreen) {
  // The sequences take no cells, so X lands in column 3. Bold adds 8 to the PC colour: yellow, 33,
  // is colour 6 and gives 0x0E; cyan, 36, is colour 3 and gives 0x0B.
  write("\x1b[0;1;33mHi\x1b[0;1;36mX");
  EXPECT_EQ(cells(1, 1, 3), "HiX");
  EXPECT_EQ(attr(1, 1), 0x0E);
  EXPECT_EQ(attr(1, 3), 0x0B);
}

TEST_F(ConsoleWriter, WithoutTheAnsiDriverSequencesShowAsCharacters) {
  // With the driver off, the escape character is put in a cell like any other, so the four
  // characters of the sequence fill columns 1 to 4 and the screen is not cleared.
  m.ansi.setEnabled(false);
  write("\x1b[2J");
  EXPECT_EQ(cells(1, 1, 4), "\x1b[2J");
}

TEST_F(ConsoleWriter, StatusWriteInterpretsNothingAndKeepsAttributes) {
  // The row is given 0x70 first because a status write replaces characters only. The attributes
  // checked below must be the ones set here.
  for (int c = 0; c < 80; ++c) m.screen.put(24, c, ' ', 0x70);
  m.screen.setCursor(24, 0);
  // Carriage return, line feed and the two control codes each fill one cell and move the cursor
  // one column, so five characters leave it at column 5 counted from 0, still on the same row.
  STATUSWRITE(std::string("\r\n\x18\x19") + "x");
  EXPECT_EQ(cells(25, 1, 5), std::string("\r\n\x18\x19x"));
  for (int c = 1; c <= 5; ++c) EXPECT_EQ(attr(25, c), 0x70);
  EXPECT_EQ(m.screen.cursorRow(), 24);
  EXPECT_EQ(m.screen.cursorCol(), 5);
  STATUSWRITE("");
  EXPECT_EQ(m.screen.cursorCol(), 5);
}

TEST_F(ConsoleWriter, StatusWriteStopsAtTheScreensEdge) {
  // From column 76 counted from 0, four cells are left on the row. ABCD fills them and EFG is
  // dropped; it does not wrap to row 25.
  m.screen.setCursor(23, 76);
  STATUSWRITE("ABCDEFG");
  EXPECT_EQ(cells(24, 77, 4), "ABCD");
  EXPECT_EQ(cells(25, 1, 3), "   ");
}

// A key word has the scan code in its high byte and the character in its low byte. KEYREAD gives
// the character if there is one, else 256 plus the scan code: Enter, 1C0Dh, reads as 13, and F5,
// 3F00h, as 256 + 63 = 319. KEYPEEK gives the whole word as a signed number and leaves the key
// where it is.
TEST_F(ConsoleWriter, KeyCodes) {
  struct Case {
    uint16_t word;
    int16_t read;
    int16_t peek;
  } cases[] = {
      {pc::key::kEnter, 13, 0x1C0D},         {pc::key::kEscape, 27, 0x011B}, {pc::key::kF5, 319, 0x3F00},
      {pc::key::kCtrlF10, 359, 0x6700},      {pc::key::kHome, 327, 0x4700},  {pc::key::kPgDn, 337, 0x5100},
      {0x8500, 256 + 0x85, int16_t(0x8500)},  // F11's scan code peeks negative
  };
  // Zero is KEYPEEK's answer for an empty buffer, so it also serves after each KEYREAD to show
  // that the key was taken.
  EXPECT_EQ(KEYPEEK(), 0);
  for (const Case& c : cases) {
    m.keyboard.press(c.word);
    EXPECT_EQ(KEYPEEK(), c.peek);
    EXPECT_EQ(KEYPEEK(), c.peek) << "the key stays in the buffer";
    EXPECT_EQ(KEYREAD(), c.read);
    EXPECT_EQ(KEYPEEK(), 0);
  }
  m.keyboard.press(0x8500);
  // 8500h is 34048, which as a signed 16-bit number is -31488. A caller that looks for a waiting
  // key must therefore compare with 0, not test for a positive number.
  EXPECT_LT(KEYPEEK(), 0) << "a key word above 7FFFh peeks as a negative 16-bit number";
  KEYREAD();
}

TEST_F(ConsoleWriter, KeyReadWaitsForAKey) {
  // The press is handed to later() instead of being made here, so KEYREAD starts on an empty
  // buffer and has to wait.
  later([this] { m.keyboard.press(pc::keyWordForAscii('q')); });
  EXPECT_EQ(KEYREAD(), 'q');
}

TEST_F(ConsoleWriter, TrappedKeysAreSwallowed) {
  // Static, so that the handler can count in it without capturing anything. It is set to 0
  // separately because its initializer runs only once, even if the test is repeated in one
  // process.
  static int calls = 0;
  calls = 0;
  // Shift state 4 is Ctrl and scan code 46 is the C key. The trap needs both: press() returns
  // false for the trapped Ctrl-C, which does not reach the buffer, while the same key without Ctrl
  // is stored and read below.
  pc::trapKey(4, 46, [] { ++calls; });
  EXPECT_FALSE(m.keyboard.press(pc::key::kCtrlC, pc::shift::kCtrl));
  EXPECT_TRUE(m.keyboard.press(pc::keyWordForAscii('c')));  // no Ctrl: a plain c
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(KEYREAD(), 'c');
}

// --- the DOS layer --------------------------------------------------------------

class DosLayer : public DoorTest {};

// Each part of a DOS name is matched to the host's spelling whatever its case. A missing last part
// is allowed, as a file may be about to be created, but a missing directory is an error. The name
// with a NUL in it is built with its length, 17, since the plain literal would end at the NUL and
// name a file that exists.
TEST_F(DosLayer, NamesAsATable) {
  makeDir("PCB");
  makeDir("PCB/Nodes");
  writeFile("PCB/door.sys", "x");
  writeFile("PCB/Nodes/Node1.Dat", "x");
  writeFile("empty", "");
  makeDir("files");
  struct Case {
    std::string name;
    std::string host;  // relative to C:, or "" when it leads nowhere
  } cases[] = {
      {"C:\\PCB\\DOOR.SYS", "PCB/door.sys"},
      {"c:\\pcb\\Door.Sys", "PCB/door.sys"},
      {"C:/PCB/DOOR.SYS", "PCB/door.sys"},
      {"PCB\\NODES\\NODE1.DAT", "PCB/Nodes/Node1.Dat"},
      {"C:\\PCB\\..\\PCB\\DOOR.SYS", "PCB/door.sys"},
      {"C:\\..\\..\\PCB\\DOOR.SYS", "PCB/door.sys"},  // never above the drive's root
      {"C:\\PCB\\NEW.ZIP", "PCB/NEW.ZIP"},            // a new name keeps its spelling
      {"C:\\NOPE\\DOOR.SYS", ""},
      {"Q:\\PCB\\DOOR.SYS", ""},  // an unmapped drive
      {"C:\\PCB\\*.SYS", ""},
      {std::string("C:\\PCB\\DOOR.SYS\0X", 17), ""},
      {"C:\\" + std::string(300, 'A'), ""},
  };
  for (const Case& c : cases) {
    pc::HostPath hp = m.dos.resolve(c.name);
    if (c.host.empty()) {
      EXPECT_NE(hp.error, 0) << c.name;
    } else {
      EXPECT_EQ(hp.error, 0) << c.name;
      EXPECT_EQ(hp.path, path(c.host)) << c.name;
    }
  }
  // Host paths too, with the board's DOS tail appended.
  EXPECT_EQ(m.dos.resolve(path("pcb") + "\\DOOR.SYS").path, path("PCB/door.sys"));
}

// A drive on a search list: the node's own directory, then a shared one.
TEST_F(DosLayer, ASearchListDriveLooksInEachDirectoryInTurn) {
  makeDir("node3");
  makeDir("shared");
  makeDir("shared/sub");
  writeFile("node3/door.sys", "node");
  writeFile("node3/both.dat", "node");
  writeFile("shared/BOTH.DAT", "shared");
  writeFile("shared/zelbbs.cnf", "cnf");
  writeFile("shared/sub/x.txt", "x");
  std::string why;
  // The list is split at colons, as a PATH is. The directory that does not exist is passed over,
  // and the mapping succeeds with the two that do.
  ASSERT_TRUE(m.dos.mapDrive('D', path("node3") + ":" + path("missing") + ":" + path("shared"), &why)) << why;
  struct Case {
    std::string name, host;
  } cases[] = {
      {"D:\\DOOR.SYS", "node3/door.sys"},     {"D:\\ZELBBS.CNF", "shared/zelbbs.cnf"},
      {"D:\\both.dat", "node3/both.dat"},                                        // the first hit wins
      {"D:\\SUB\\X.TXT", "shared/sub/x.txt"}, {"D:\\NEW.LOG", "node3/NEW.LOG"},  // a new name is made in the first
  };
  for (const Case& c : cases) {
    pc::HostPath hp = m.dos.resolve(c.name);
    EXPECT_EQ(hp.error, 0) << c.name;
    EXPECT_EQ(hp.path, path(c.host)) << c.name;
  }
  // Going up from D:'s root stays at the root, and neither root holds a SHARED directory. If ..
  // did climb, the name would reach the file that lies beside node3.
  EXPECT_NE(m.dos.resolve("D:\\..\\SHARED\\ZELBBS.CNF").error, 0);  // never above a root
  // The way back from a host path. The file also lies below C:'s directory, but its DOS name is
  // given on D:, with the host's spelling kept.
  EXPECT_EQ(m.dos.dosName(path("shared/zelbbs.cnf")).value_or(""), "D:\\zelbbs.cnf");
  // Mapping fails when none of the listed directories exists, and the reason names each one that
  // was tried.
  EXPECT_FALSE(m.dos.mapDrive('E', path("gone1") + ":" + path("gone2"), &why));
  EXPECT_EQ(why, "no such directory: " + path("gone1") + ", " + path("gone2"));
}

TEST_F(DosLayer, ExactSpellingIsPreferred) {
  // Two files that differ only in case can exist only on a host file system that tells case apart.
  // There a match without regard to case would fit both, so the exact spelling has to decide.
  writeFile("news", "plain");
  writeFile("NEWS", "upper");
  EXPECT_EQ(m.dos.resolve("NEWS").path, path("NEWS"));
  EXPECT_EQ(m.dos.resolve("news").path, path("news"));
}

TEST_F(DosLayer, ExistenceTest) {
  writeFile("empty.txt", "");
  makeDir("adir");
  struct Case {
    std::string name;
    bool present;
  } cases[] = {{"EMPTY.TXT", true}, {"ADIR", false}, {"MISSING", false}, {"Z:\\EMPTY.TXT", false}, {"*.TXT", false}};
  for (const Case& c : cases) {
    int error = 0;
    // A handle of 0 or more means the name is an ordinary file, and an empty one counts. A
    // directory, a missing name, an unmapped drive and a wildcard all give a negative result.
    int h = m.dos.open(c.name, pc::Share::DenyNone, &error);
    EXPECT_EQ(h >= 0, c.present) << c.name;
    if (h >= 0) m.dos.close(h);
  }
}

// Host descriptors this process holds.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The directory has one entry per open descriptor, named by its number, so skipping names that
    // start with a dot leaves out . and .. alone.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n - 1;  // the listing's own
}

// DOS gives the lowest free handle, and the door's existence test (an open
// and a close through INT 21h, whose registers hold 16 bits) leaves nothing
// open however often a call makes it: more opens than a register can count,
// with a file held open all along that no cut-short handle may close.
TEST_F(DosLayer, HandlesAreTheLowestFreeAndFitARegisterHoweverManyOpens) {
  writeFile("FILES.LST", "list");
  writeFile("held.txt", "0123456789");
  int error = 0;
  int first = m.dos.open("FILES.LST", pc::Share::DenyNone, &error);
  int second = m.dos.open("FILES.LST", pc::Share::DenyNone, &error);
  EXPECT_EQ(first, 5);  // 0 to 4 are the standard devices
  EXPECT_EQ(second, 6);
  // Handle 6 stays open while 5 is freed, so the next open shows that the lowest gap is filled and
  // not the number after the highest.
  m.dos.close(first);
  EXPECT_EQ(m.dos.open("FILES.LST", pc::Share::DenyNone, &error), 5);
  m.dos.closeAll();

  pc::File held = pc::File::open("HELD.TXT");
  const int before = openDescriptors();
  // 70000 passes the 65536 values of a 16-bit register. ASSERT_EQ ends the test at the first
  // failure, where EXPECT_EQ could print one message for each turn.
  for (int i = 0; i < 70000; ++i) ASSERT_EQ(door::FILEMISSING("FILES.LST"), 0) << "open number " << i;
  EXPECT_EQ(openDescriptors(), before);
  char buf[4] = {};
  EXPECT_EQ(held.readAt(6, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
}

TEST_F(DosLayer, TextLinesAndItems) {
  // lineInput takes a whole line with its commas and quotes. The item reads stop at a comma or a
  // line end and drop the blanks around an item, while quotes keep a comma inside it: the third
  // line gives 1, then a, b, then an empty item.
  writeFile("t.cnf", "C:\\PCB, x\r\nThe \"Best\" Board\r\n 1, \"a, b\" ,\"\"\r\n12.5\r\n\r\nlast  ");
  pc::File f = pc::File::open("T.CNF");
  EXPECT_EQ(f.lineInput(), "C:\\PCB, x");
  EXPECT_EQ(f.lineInput(), "The \"Best\" Board");
  EXPECT_EQ(f.inputNumber(), 1.0);
  EXPECT_EQ(f.inputText(), "a, b");
  EXPECT_EQ(f.inputText(), "");
  EXPECT_EQ(f.inputNumber(), 12.5);
  EXPECT_EQ(f.inputText(), "");  // an empty line is an empty item
  EXPECT_EQ(f.inputText(), "last");
  try {
    f.inputText();
    FAIL() << "read past the end";
  } catch (const pc::RuntimeError& e) {
    EXPECT_EQ(e.number, pc::err::kInputPastEnd);
  }
}

// An overlong line or item keeps a string's worth; the rest is read past,
// and what follows is read as usual.
TEST_F(DosLayer, OverlongLinesAndItemsKeepAStringsWorth) {
  const std::string huge(200000, 'x');
  // The three overlong pieces end in different ways: a line at its line end, a bare item at its
  // comma and a quoted item at its closing quote. The short text after each shows that reading
  // went on from the right place.
  writeFile("l.cnf", huge + "\r\nnext\r\n" + huge + ",after\r\n\"" + huge + "\"\r\nend");
  pc::File f = pc::File::open("L.CNF");
  EXPECT_EQ(f.lineInput(), std::string(32767, 'x'));
  EXPECT_EQ(f.lineInput(), "next");
  EXPECT_EQ(f.inputText(), std::string(32767, 'x'));
  EXPECT_EQ(f.inputText(), "after");
  EXPECT_EQ(f.inputText(), std::string(32767, 'x'));
  EXPECT_EQ(f.lineInput(), "end");
}

TEST_F(DosLayer, RawReadsAtOffsets) {
  writeFile("r.bin", std::string("0123456789"));
  pc::File f = pc::File::open("R.BIN");
  char buf[8] = {};
  EXPECT_EQ(f.length(), 10);
  // Only three bytes lie beyond offset 7 of the ten, so the count is 3 and not the 8 asked for. A
  // read that starts past the end gives 0 and raises no error.
  EXPECT_EQ(f.readAt(7, buf, 8), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(f.readAt(20, buf, 8), 0u);
}

TEST_F(DosLayer, OpeningWhatIsNoFileFailsWithItsNumber) {
  makeDir("d");
  struct Case {
    std::string name;
    int number;
  } cases[] = {{"NOFILE", pc::err::kFileNotFound},
               {"NODIR\\X", pc::err::kPathNotFound},
               {"D", pc::err::kPathFileAccess},
               {std::string("A\0B", 3), pc::err::kBadFileName}};
  for (const Case& c : cases) {
    try {
      pc::File::open(c.name);
      // ADD_FAILURE notes the failure and goes on, so the other names are still tried; FAIL would
      // leave the test.
      ADD_FAILURE() << c.name;
    } catch (const pc::RuntimeError& e) {
      EXPECT_EQ(e.number, c.number) << c.name;
    }
  }
}

TEST_F(DosLayer, CurrentDriveAndDirectory) {
  makeDir("BBS");
  makeDir("BBS/Doors");
  EXPECT_EQ(m.dos.changeDirectory("C:\\BBS\\DOORS"), 0);
  // Drives count from 0 for A:, so 2 is C:. The directory comes back in the host's spelling,
  // without drive or leading backslash, and is empty at the root.
  EXPECT_EQ(m.dos.currentDirectory(2).value(), "BBS\\Doors");
  EXPECT_EQ(m.dos.hostCurrentDirectory(), path("BBS/Doors"));
  EXPECT_NE(m.dos.changeDirectory("C:\\NOWHERE"), 0);
  // A failed change leaves the directory as it was, and a refused drive below likewise leaves C:
  // current.
  EXPECT_EQ(m.dos.currentDirectory(2).value(), "BBS\\Doors");
  EXPECT_EQ(m.dos.changeDirectory("C:\\"), 0);
  EXPECT_EQ(m.dos.currentDirectory(2).value(), "");
  EXPECT_FALSE(m.dos.selectDrive(7));
  EXPECT_EQ(m.dos.currentDrive(), 2);
}

// --- the command shell ------------------------------------------------------------

class ShellRunner : public DoorTest {};

TEST_F(ShellRunner, BatchFileFoundInAnyCaseAndRunWithItsArguments) {
  // The batch file holds POSIX shell commands and writes each argument in brackets on its own
  // line, so the check sees where one argument ends and the next begins.
  writeFile("Extsz.Bat", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n");
  makeDir("FILES");
  writeFile("FILES/game.zip", "z");
  int status = pc::shell("EXTSZ 2 19200 C:\\FILES\\GAME.ZIP");
  EXPECT_EQ(status, 0);
  // Only the argument that is a DOS path is changed: it arrives as the host path in the host's
  // spelling, while 2 and 19200 pass as typed.
  EXPECT_EQ(readFile("args.txt"), "[2]\n[19200]\n[" + path("FILES/game.zip") + "]\n");
}

TEST_F(ShellRunner, ArgumentsReachTheBatchFileLiterally) {
  writeFile("SHOW.BAT", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n");
  // The line is split at blanks and nowhere else. The quotes, the semicolon and the star stay in
  // their words, and $(touch pwned) becomes two arguments. Had any shell expanded it, the file
  // looked for below would exist.
  pc::shell("show a;b $(touch pwned) `id` 'q' \"w\" *");
  EXPECT_EQ(readFile("args.txt"), "[a;b]\n[$(touch]\n[pwned)]\n[`id`]\n['q']\n[\"w\"]\n[*]\n");
  struct stat st;
  EXPECT_NE(::stat(path("pwned").c_str(), &st), 0);
}

TEST_F(ShellRunner, RedirectionAndTheShellsOwnDir) {
  makeDir("FILES");
  writeFile("FILES/game.zip", std::string(1234, 'z'));
  writeFile("FILES/readme.txt", "hi");
  EXPECT_EQ(pc::shell("dir C:\\FILES >C:\\FILES.LST"), 0);
  std::string listing = readFile("FILES.LST");
  EXPECT_NE(listing.find("Directory of C:\\FILES"), std::string::npos) << listing;
  // DIR's columns: the name is padded to eight characters and a blank comes before the extension,
  // so GAME is followed by five blanks and README by three.
  EXPECT_NE(listing.find("GAME     ZIP"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1,234"), std::string::npos) << listing;
  EXPECT_NE(listing.find("README   TXT"), std::string::npos) << listing;
  EXPECT_NE(listing.find("2 file(s)"), std::string::npos) << listing;
  EXPECT_EQ(pc::parseCommandLine("dir x >y").redirect, "y");
  EXPECT_EQ(pc::parseCommandLine("dir x > y").redirect, "y");
}

// A program that is not there. A name that is neither a batch file of the
// current directory nor a program on the PATH is tried and fails as a POSIX
// shell's does, with 127 (what the log's "ran:" line then shows); one named
// by a path that leads to no file is not started at all: 1, and no "ran:".
TEST_F(ShellRunner, AMissingProgramFails) {
  // Keeps one text per command started, in the form "line = [arguments] status". The running time
  // is left out because it differs from run to run.
  struct Ran : pc::MachineObserver {
    std::vector<std::string> lines;
    void commandRan(const std::string& commandLine, const std::vector<std::string>& argv, int status,
                    int64_t /*milliseconds*/) override {
      std::string args;
      for (const std::string& a : argv) args += (args.empty() ? "" : " ") + a;
      lines.push_back(commandLine + " = [" + args + "] " + std::to_string(status));
    }
  };
  struct Case {
    const char* line;
    int status;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"NOSUCHBATCH 1 2", 127, {"NOSUCHBATCH 1 2 = [NOSUCHBATCH 1 2] 127"}},
      {"NOSUCH.BAT 1", 127, {"NOSUCH.BAT 1 = [NOSUCH.BAT 1] 127"}},
      {"C:\\NOSUCH.EXE 1", 1, {}},
      {"./nosuch 1", 1, {}},
  };
  for (const Case& c : cases) {
    Ran ran;
    m.dos.observer = &ran;
    EXPECT_EQ(pc::shell(c.line), c.status) << c.line;
    // The machine holds only a pointer to ran, which is gone at the end of this turn of the loop,
    // so the pointer has to be cleared first.
    m.dos.observer = nullptr;
    EXPECT_EQ(ran.lines, c.ran) << c.line;
  }
}

}  // namespace
}  // namespace yxtest

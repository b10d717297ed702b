// Sysop chat with word wrap, and the sysop's shell.
#include "door/serial/uart.h"
#include "unit/terminal.h"

namespace yxtest {
namespace {

using door::DOORINFO;
using namespace term;

class Chat : public TerminalTest {
 protected:
  Chat() {
    asRemote();
    STATUSLINE(0);
  }
  void chat() {
    run([] { CHATMODE(); });
  }
  // The local rows after the greeting (rows 1 to 4 hold it).
  std::string chatRow(int n) { return row(4 + n); }
};

TEST_F(Chat, GreetingAndEndOnTheCallersEscape) {
  line.callerTypes("\x1b");
  chat();
  EXPECT_EQ(line.sent, "\x1b[0;1;36m\r\n\r\nHi, This is Sam Sysop\r\n\r\n\x07\x1b[0;1;37m\x1b[0;1;33m");
  EXPECT_EQ(row(3), "Hi, This is Sam Sysop");
  EXPECT_FALSE(term::term.chatActive);
  EXPECT_EQ(term::term.wordBuffer, "");
}

// A line holds 76 characters. With no blank to break at, the word is cut there: 76 letters stay on
// the first row and the other 4 go on below, with nothing erased. Ctrl-X from the caller ends the
// chat as Escape does.
TEST_F(Chat, EightyLettersWithoutABlank) {
  std::string letters;
  for (int i = 0; i < 80; ++i) letters.push_back(char('a' + i % 26));
  line.callerTypes(letters + "\x18");
  chat();
  EXPECT_EQ(chatRow(1), letters.substr(0, 76));
  EXPECT_EQ(chatRow(2), letters.substr(76));
  std::string sent = line.take();
  EXPECT_NE(sent.find(letters.substr(0, 76) + "\r\n" + letters.substr(76)), std::string::npos);
}

// 70 letters, the blank and "abcde" fill columns 1 to 76, so the "f" forces the wrap. Six rubouts
// take back the five letters and the blank, then the word is sent again on the new line with the
// "f" added, and "ghij" follows as typed.
TEST_F(Chat, AWordCrossingColumn76MovesWholeAndLosesTheBlankBeforeIt) {
  line.callerTypes(std::string(70, 'a') + " abcdefghij\x1b");
  chat();
  EXPECT_EQ(chatRow(1), std::string(70, 'a'));
  EXPECT_EQ(chatRow(2), "abcdefghij");
  std::string erase;
  for (int i = 0; i < 6; ++i) erase += "\b \b";
  EXPECT_NE(line.take().find(" abcde" + erase + "\r\nabcdef" + "ghij"), std::string::npos);
}

TEST_F(Chat, AWrappedLineBreaksOneCharacterEarlier) {
  // The wrapped word starts the line with its length + 1 counted.
  line.callerTypes(std::string(70, 'a') + " bbbbbbbbbb" + std::string(65, 'c') + "\x1b");
  // Ten b's are counted as 11, so 65 c's bring the count to 76 with 75 characters on the row. The
  // 66th c of the second round is therefore the one that drops to the next row.
  chat();
  EXPECT_EQ(chatRow(2), "bbbbbbbbbb" + std::string(65, 'c'));
  EXPECT_EQ(chatRow(3), "");
  line.take();
  // chatRow counts from a greeting at the top of the screen, so the second chat needs a blank
  // screen and the cursor back at 1,1.
  m.screen = pc::TextScreen();
  pc::locate(1, 1);
  line.callerTypes(std::string(70, 'a') + " bbbbbbbbbb" + std::string(66, 'c') + "\x1b");
  chat();
  EXPECT_EQ(chatRow(2), "bbbbbbbbbb" + std::string(65, 'c'));
  EXPECT_EQ(chatRow(3), "c");
}

// The backspaces must shorten the remembered word as well as the screen. 70 letters, a blank and
// "abcd" make 75, two backspaces leave 73, "xyz" fills 76 and the "w" wraps. A word buffer left
// alone would bring "cd" back on the new row.
TEST_F(Chat, BackspacingInsideAWordThenWrapping) {
  line.callerTypes(std::string(70, 'a') + " abcd\x08\x08xyzw\x1b");
  chat();
  EXPECT_EQ(chatRow(1), std::string(70, 'a'));
  EXPECT_EQ(chatRow(2), "abxyzw");
}

TEST_F(Chat, BackspaceAtColumnZeroDoesNothing) {
  line.callerTypes("\x08\x08hi\x1b");
  chat();
  std::string sent = line.take();
  EXPECT_EQ(sent.find("\b \b"), std::string::npos);
  EXPECT_EQ(chatRow(1), "hi");
}

TEST_F(Chat, ControlCharactersAndExtendedKeysAreNotShown) {
  // The literal is in two pieces because "\x01b" would be read as the single byte 1Bh, an Escape.
  line.callerTypes(
      "a\t\n\x01"
      "b");
  keys({pc::key::kCtrlF10, pc::key::kUp, pc::keyWordForAscii('c'), pc::key::kEscape});
  chat();
  EXPECT_EQ(chatRow(1), "abc");
  EXPECT_EQ(DOORINFO.minutesAdjust, 5) << "the arrow still acts";
}

// The sysop's Escape does not throw away what the caller has already sent: all three letters are
// shown before the chat ends.
TEST_F(Chat, SysopEscapeWithCallerInputWaiting) {
  line.callerTypes("xyz");
  keys({pc::key::kEscape});
  chat();
  EXPECT_EQ(chatRow(1), "xyz");
  EXPECT_EQ(attr(5, 1), 0x0A) << "shown in the sysop's colour";
}

// The caller's Escape ends the chat when nothing is waiting behind it. Here "more" follows at
// once, so the Escape is dropped without a trace and the chat needs the later Ctrl-X to end.
TEST_F(Chat, CallerEscapeFollowedByMoreStaysInTheChat) {
  line.callerTypes("hi\x1bmore");
  later([this] { line.callerTypes("\x18"); });
  chat();
  EXPECT_EQ(chatRow(1), "himore");
}

TEST_F(Chat, LocalModePollsTheSysopOnly) {
  asLocal();
  line.callerTypes("caller");
  keys({pc::keyWordForAscii('o'), pc::keyWordForAscii('k'), pc::key::kEscape});
  // Empties the record of sent bytes, so that the check at the end sees the chat's own output
  // alone.
  line.take();
  chat();
  EXPECT_EQ(chatRow(1), "ok");
  EXPECT_EQ(line.sent, "");
}

TEST_F(Chat, TheChatsMinutesAreGivenBack) {
  // With idling no longer moving the clock, the 90 seconds below are the whole chat. That is 1.5
  // minutes, and the half rounds to the even 2.
  tickOnIdle = false;
  later([this] {
    clock.advance(90);
    keys({pc::key::kEscape});
  });
  term::term.pagingOn = true;
  chat();
  EXPECT_EQ(DOORINFO.minutesAdjust, 2);
  EXPECT_TRUE(term::term.pagingOn) << "paging as it was";
}

// A chat started inside the chat would greet again, pushing the "k" down from the first row, and
// would want an Escape of its own.
TEST_F(Chat, F10DuringAChatDoesNothing) {
  keys({pc::key::kF10, pc::keyWordForAscii('k'), pc::key::kEscape});
  chat();
  EXPECT_EQ(chatRow(1), "k");
  EXPECT_FALSE(term::term.chatActive);
}

TEST_F(Chat, EnterEndsALine) {
  line.callerTypes("one\rtwo\x1b");
  chat();
  EXPECT_EQ(chatRow(1), "one");
  EXPECT_EQ(chatRow(2), "two");
  EXPECT_NE(line.take().find("one\r\ntwo"), std::string::npos);
}

// --- the shell ------------------------------------------------------------------------

class Shell : public TerminalTest {
 protected:
  Shell() {
    asRemote();
    makeDir("BBS");
    makeDir("BBS/DOORS");
    makeDir("TEMP");
    m.dos.changeDirectory("C:\\BBS\\DOORS");
    STATUSLINE(0);
  }
};

TEST_F(Shell, DriveAndDirectoryComeBackAndTheTimeIsGivenBack) {
  tickOnIdle = false;
  std::string seen;
  // Leaves the machine on another drive and in another directory, as a sysop might, so that
  // DOSSHELL has both to put back. Drives count from 0 for A, which makes 3 the D just mapped.
  shell.onRun = [&](pc::Machine& machine, const std::string& command) {
    seen = command;
    machine.dos.changeDirectory("C:\\TEMP");
    machine.dos.mapDrive('D', root + "/TEMP");
    machine.dos.selectDrive(3);
    // The caller types while the sysop is away.
    line.callerTypes("hello");
    std::vector<pollfd> none;
    // One round of service with no descriptors to watch and no wait moves the caller's bytes from
    // the line to the serial ring, where COMGETCHAR finds them after the shell.
    machine.serviceWhileChildRuns(none, 0);
    clock.advance(600);
    return 0;
  };
  run([] { DOSSHELL(); });
  EXPECT_EQ(seen, "");
  EXPECT_EQ(GETDIR(), "C:\\BBS\\DOORS");
  EXPECT_EQ(DOORINFO.minutesAdjust, 10);
  std::string sent = line.take();
  EXPECT_EQ(sent, "\r\n\r\nSam Sysop Has Exited To Dos, Please Wait ...\r\n\x07\r\nI'm Back!\r\n\x07");
  EXPECT_EQ(row(2), "I'm Back!");
  EXPECT_EQ(cells(24, 1, 3), " 3 ") << "the status bar drawn anew";
  std::string typed;
  for (int16_t c; (c = serial::COMGETCHAR()) >= 0;) typed.push_back(char(c));
  EXPECT_EQ(typed, "hello");
}

// Of 1500 characters the ring keeps the last 1199, so the oldest 301 are lost and reading starts
// at typed[301]. The running alphabet shows a wrong starting point or a gap, which a row of equal
// letters would hide.
TEST_F(Shell, MoreThanTheRingHoldsKeepsTheNewest) {
  std::string typed(1500, 'x');
  for (int i = 0; i < 1500; ++i) typed[size_t(i)] = char('a' + i % 26);
  shell.onRun = [&](pc::Machine& machine, const std::string&) {
    line.callerTypes(typed);
    std::vector<pollfd> none;
    // One round need not take the whole line, so it is repeated until nothing is left; the limit
    // of 200 keeps a stalled line from hanging the test.
    for (int i = 0; i < 200 && !line.incoming.empty(); ++i) machine.serviceWhileChildRuns(none, 0);
    return 0;
  };
  run([] { DOSSHELL(); });
  std::string got;
  for (int16_t c; (c = serial::COMGETCHAR()) >= 0;) got.push_back(char(c));
  EXPECT_EQ(got, typed.substr(typed.size() - 1199));
}

// The root keeps its trailing backslash where other directories have none, and a drive letter
// given in lower case comes back in upper case.
TEST_F(Shell, GetDirAtTheRootAndSetDirBack) {
  m.dos.changeDirectory("C:\\");
  EXPECT_EQ(GETDIR(), "C:\\");
  SETDIR("C:\\BBS\\DOORS");
  EXPECT_EQ(GETDIR(), "C:\\BBS\\DOORS");
  SETDIR("c:\\");
  EXPECT_EQ(GETDIR(), "C:\\");
}

TEST_F(Shell, ADirectoryThatIsGoneLeavesTheDoorWhereItIs) {
  shell.onRun = [&](pc::Machine&, const std::string&) {
    // Removes the real directory behind C:\BBS\DOORS, so the way back no longer exists when
    // DOSSHELL tries it.
    std::string cmd = "rmdir '" + root + "/BBS/DOORS'";
    return std::system(cmd.c_str());
  };
  bool back = false;
  run([&] {
    DOSSHELL();
    // Reached only if DOSSHELL returns normally; run also comes back when the call has been ended.
    back = true;
  });
  EXPECT_TRUE(back);
  EXPECT_NE(viewportText().find("I'm Back!"), std::string::npos);
}

TEST_F(Shell, F5DuringALineInputCountsAsEnter) {
  shell.onRun = [](pc::Machine&, const std::string&) { return 0; };
  line.callerTypes("ab");
  // F5 must come after both letters are taken, so it waits for their echo, which this input shows
  // in upper case. No Enter is ever typed: GETLINE returns because of the shell.
  watchFor([this] { return line.transcript.find("AB") != std::string::npos; }, [this] { keys({pc::key::kF5}); });
  std::string buf(12, ' ');
  run([&] { GETLINE(buf); });
  EXPECT_EQ(buf, "AB");
}

}  // namespace
}  // namespace yxtest

namespace yxtest {
namespace {

TEST_F(Chat, F5DuringAChatOpensTheShellAndTheChatGoesOn) {
  int shells = 0;
  shell.onRun = [&](pc::Machine&, const std::string&) {
    ++shells;
    return 0;
  };
  keys({pc::keyWordForAscii('a'), pc::key::kF5});
  // The second pair of keys is held back so that it reaches the chat after the shell rather than
  // waiting in the queue beside F5.
  later([this] { keys({pc::keyWordForAscii('b'), pc::key::kEscape}); });
  chat();
  EXPECT_EQ(shells, 1);
  std::string sent = line.take();
  EXPECT_NE(sent.find("Has Exited To Dos"), std::string::npos);
  EXPECT_NE(sent.find("I'm Back!"), std::string::npos);
  // A small "b" is proof enough: the greeting and the shell's messages contain none, and the one
  // in "Back" is a capital.
  EXPECT_NE(sent.find('b'), std::string::npos) << "the chat goes on after the shell";
}

}  // namespace
}  // namespace yxtest

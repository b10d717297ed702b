// Dual output, key input with the sysop keys, and the status lines.
#include <algorithm>

#include "console/console.h"
#include "door/serial/uart.h"
#include "unit/terminal.h"

namespace yxtest {
namespace {

using door::DOORINFO;
using namespace term;

class Output : public TerminalTest {};

TEST_F(Output, LocalModeSendsNothingToTheLine) {
  // A line is attached and its port opened even in local mode, so that a stray byte would show up
  // in line.sent instead of being lost for want of a line.
  m.attachLine(0, &line);
  serial::COMOPEN(0, 2400, 0, 0);
  serial::COMSETUP(0, 8);
  asLocal();
  SENDLINE("hello", 1, 1);
  SENDANSI("\x1b[0;1;31m");
  CLEARSCREEN();
  BACKSPACE(3);
  NEWLINES(2);
  EXPECT_EQ(line.sent, "");
  EXPECT_EQ(row(1), "");
  SENDLINE("seen", 1, 0);
  // CLEARSCREEN brought the cursor to row 1 and NEWLINES(2) took it on to row 3, so the text lands
  // there. Local mode still draws on the screen.
  EXPECT_EQ(row(3), "seen");
}

// The second argument asks for the bell and the third for the line end, but the bell goes out
// last: SENDLINE("Hi", 1, 1) sends Hi, CR LF, then 07h.
TEST_F(Output, SendLineOrderAndTheBellAfterTheLineEnd) {
  asRemote();
  SENDLINE("Hi", 1, 1);
  EXPECT_EQ(line.take(), "Hi\r\n\x07");
  EXPECT_EQ(row(1), "Hi");
  // m.screen counts rows from 0 while row() counts from 1, so 1 here is the second row.
  EXPECT_EQ(m.screen.cursorRow(), 1);
  SENDLINE("", 0, 1);
  EXPECT_EQ(line.take(), "\r\n");
  SENDLINE("", 0, 0);
  EXPECT_EQ(line.take(), "");
  SENDLINE("x", -1, -1);  // only 1 counts
  EXPECT_EQ(line.take(), "x");
}

TEST_F(Output, SendAnsiOnlyToAnAnsiCaller) {
  asRemote();
  DOORINFO.ansiOn = 0;
  SENDANSI("\x1b[0;1;31m");
  EXPECT_EQ(line.take(), "");
  // Without ANSI the sequence is dropped for the local screen too, so its colour stays as it was.
  // With ANSI, red (4) plus the bold bit (8) gives 0Ch.
  EXPECT_EQ(m.ansi.attribute(), 0x07);
  DOORINFO.ansiOn = 1;
  SENDANSI("\x1b[0;1;31m");
  EXPECT_EQ(line.take(), "\x1b[0;1;31m");
  EXPECT_EQ(m.ansi.attribute(), 0x0C);
}

TEST_F(Output, ClearScreenKeepsTheStatusRows) {
  asRemote();
  STATUSLINE(0);
  SENDLINE("text", 0, 1);
  CLEARSCREEN();
  // The first six bytes are "text" and CR LF. The fixed offset also shows that STATUSLINE sent the
  // caller nothing, since its output would have shifted the rest.
  EXPECT_EQ(line.take().substr(6), "\x1b[2J");
  EXPECT_EQ(row(1), "");
  EXPECT_EQ(cells(24, 1, 3), " 3 ");
  EXPECT_EQ(m.screen.cursorRow(), 0);
  EXPECT_EQ(m.screen.cursorCol(), 0);
  DOORINFO.ansiOn = 0;
  CLEARSCREEN();
  // A caller without ANSI gets a form feed in place of the escape sequence.
  EXPECT_EQ(line.take(), "\x0c");
}

TEST_F(Output, NewLinesAndBackspaceCountsBelowOne) {
  asRemote();
  struct Case {
    int16_t count;
    std::string lines, erase;
  } cases[] = {{0, "\r\n", "\b \b"}, {-4, "\r\n", "\b \b"}, {2, "\r\n\r\n", "\b \b\b \b"}};
  // A count below one works as one: -4 gives a single CR LF and a single "\b \b", just as 0 does.
  for (const Case& c : cases) {
    NEWLINES(c.count);
    EXPECT_EQ(line.take(), c.lines) << c.count;
    BACKSPACE(c.count);
    EXPECT_EQ(line.take(), c.erase) << c.count;
  }
}

TEST_F(Output, TheCursorFollowsEveryLocalWrite) {
  asLocal();
  SENDLINE("abc", 0, 0);
  EXPECT_EQ(pc::cursorColumn(), 4);
  // Drawing the status rows moves the cursor away and must put it back at column 4, or the "d"
  // would not join "abc".
  STATUSLINE(0);
  SENDLINE("d", 0, 0);
  EXPECT_EQ(cells(1, 1, 4), "abcd");
}

// --- keys ---------------------------------------------------------------------------

class Keys : public TerminalTest {};

TEST_F(Keys, TheCallerFirstAndLettersInUpperCase) {
  asRemote();
  line.callerTypes("ab");
  typeLocal("c");
  EXPECT_EQ(GETKEY(), 'A');
  EXPECT_EQ(GETKEY(), 'B');
  EXPECT_EQ(GETKEY(), 'C');
  EXPECT_EQ(GETKEY(), 0);
  // A received NUL comes back as 0, the same value GETKEY gives when no key waits.
  line.callerTypes(std::string(1, '\0'));
  EXPECT_EQ(GETKEY(), 0) << "a received NUL";
  // During a chat GETKEY leaves the case of letters alone, for the caller's keys and the local
  // ones alike.
  term::term.chatActive = true;
  line.callerTypes("q");
  typeLocal("w");
  EXPECT_EQ(GETKEY(), 'q');
  EXPECT_EQ(GETKEY(), 'w');
}

TEST_F(Keys, LocalModeReadsOnlyTheKeyboard) {
  asLocal();
  m.attachLine(0, &line);
  line.callerTypes("x");
  typeLocal("y");
  EXPECT_EQ(GETKEY(), 'Y');
  EXPECT_EQ(GETKEY(), 0);
}

// Keys that switch the status lines return -2, and the arrows return 0 after changing the minutes.
// Other extended keys return 256 plus the scan code: F1 is 256 + 3Bh = 315.
TEST_F(Keys, SysopKeysAsATable) {
  asLocal();
  STATUSLINE(0);
  struct Case {
    uint16_t word;
    int16_t result;
    int16_t adjust;
    std::string row24Starts;
  } cases[] = {
      {pc::key::kEscape, 27, 0, " 3 (Local)"},
      {pc::key::kCtrlF10, 359, 0, " 3 (Local)"},
      {pc::key::kEnd, -2, 0, "            [F5] = Dos Shell"},
      {pc::key::kPgDn, -2, 0, " "},
      {pc::key::kHome, -2, 0, " 3 (Local)"},
      {pc::key::kUp, 0, 5, " 3 (Local)"},
      {pc::key::kDown, 0, 0, " 3 (Local)"},
      {pc::key::kDown, 0, -5, " 3 (Local)"},
      {pc::key::kF1, 256 + 0x3B, -5, " 3 (Local)"},
  };
  // The order of the cases matters, because each starts from the state the last one left. The
  // minutes run 0, 5, 0, -5, and F1 must leave -5 alone; Home has to bring the user line back
  // after End and PgDn.
  for (const Case& c : cases) {
    keys({c.word});
    EXPECT_EQ(GETKEY(), c.result) << std::hex << c.word;
    EXPECT_EQ(DOORINFO.minutesAdjust, c.adjust) << std::hex << c.word;
    EXPECT_EQ(row(24).substr(0, c.row24Starts.size()), c.row24Starts) << std::hex << c.word;
  }
}

// F8 does not come back to GETLINE's caller: the run ends inside the prompt, so the flag set after
// the call stays false.
TEST_F(Keys, F8ThrowsTheCallerOutFromInsideAPrompt) {
  asRemote();
  keys({pc::key::kF8});
  int64_t t0 = clock.seconds();
  bool returned = false;
  auto r = run([&] {
    std::string buf(12, ' ');
    GETLINE(buf);
    returned = true;
  });
  EXPECT_FALSE(returned);
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  std::string sent = line.take();
  EXPECT_NE(sent.find("\x1b[0;1;31m\r\n\r\nReturning You To The BBS\r\n\x07"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Returning to Test Board."), std::string::npos);
  // The goodbye holds for at least two seconds of the test's clock before the run ends.
  EXPECT_GE(clock.seconds() - t0, 2);
  EXPECT_NE(viewportText().find("Returning You To The BBS"), std::string::npos);
}

// Tests of GETLINE. The length of the blank string passed in is the most characters it accepts,
// and the string comes back cut to what was typed.
class LineInput : public TerminalTest {
 protected:
  std::string read(size_t width, const std::string& typed) {
    line.callerTypes(typed);
    std::string buf(width, ' ');
    run([&] { GETLINE(buf); });
    return buf;
  }
};

// Keys past the width are neither stored nor echoed, a backspace on an empty line does nothing,
// and control characters are skipped. Trailing blanks are echoed but cut from the result. The
// literals are split because a hex escape would otherwise take the following a or b as another
// digit.
TEST_F(LineInput, BufferRulesAsATable) {
  asRemote();
  struct Case {
    size_t width;
    std::string typed, result, echo;
  } cases[] = {
      {1, "x\r", "X", "X\r\n"},
      {1, "xyz\r", "X", "X\r\n"},
      {1, "\r", "", "\r\n"},
      {12, "game.zip\r", "GAME.ZIP", "GAME.ZIP\r\n"},
      {12, "abcdefghijklmnop\r", "ABCDEFGHIJKL", "ABCDEFGHIJKL\r\n"},
      {12,
       "\x08\x08"
       "ab\r",
       "AB", "AB\r\n"},
      {12, "abc\x08x\r", "ABX", "ABC\b \bX\r\n"},
      {12,
       "a\x1b\x7f\x01"
       "b\r",
       "AB", "AB\r\n"},
      {12, "a b  \r", "A B", "A B  \r\n"},
  };
  for (const Case& c : cases) {
    // Drops what earlier output left, so the comparison below sees this case's echo alone, led by
    // the input colour.
    line.take();
    EXPECT_EQ(read(c.width, c.typed), c.result) << c.typed;
    EXPECT_EQ(line.take(), "\x1b[0;1;37m" + c.echo) << c.typed;
  }
}

TEST_F(LineInput, BackspaceLeavesABlankInTheBuffer) {
  asRemote();
  line.callerTypes("abc\x08\r");
  std::string buf = "            ";
  run([&] { GETLINE(buf); });
  EXPECT_EQ(buf, "AB");
  EXPECT_NE(viewportText().find("AB"), std::string::npos);
  // The echo's backspace has to wipe the C from the local screen as well as from the result.
  EXPECT_EQ(viewportText().find("ABC"), std::string::npos);
}

TEST_F(LineInput, IdleEndsTheLineEvenWhileTyping) {
  asRemote();
  // One key every 30 seconds: the limit runs from the start of the line.
  for (int i = 0; i < 12; ++i) {
    // Twelve steps of 30 seconds make six minutes, well past the limit of four, which falls at the
    // eighth step (8 x 30 = 240 seconds).
    later([this] {
      clock.advance(30);
      line.callerTypes("a");
    });
  }
  bool returned = false;
  run([&] {
    // Twenty places hold all twelve keys, so a full buffer cannot stop the echo that is counted
    // below.
    std::string buf(20, ' ');
    GETLINE(buf);
    returned = true;
  });
  EXPECT_FALSE(returned);
  size_t end = line.transcript.find("No Response In 4 Minutes!");
  // This must stop the test on failure, since end is used as an offset into the transcript just
  // below.
  ASSERT_NE(end, std::string::npos);
  // Ended while the keys still came: eight in the four minutes, at most one
  // more before the door saw the time. Measured from the last key, the limit
  // would come only after the twelfth.
  auto typed = std::count(line.transcript.begin(), line.transcript.begin() + long(end), 'A');
  EXPECT_GE(typed, 8);
  EXPECT_LE(typed, 9);
  EXPECT_FALSE(script.empty()) << "the line ended only once the caller had stopped typing";
}

TEST_F(LineInput, StatusKeyResendsTheInputColour) {
  asRemote();
  keys({pc::key::kEnd});
  // The caller's keys wait until the help row is up, so the End key is handled while the line is
  // still empty.
  watchFor([this] { return row(24).find("[F5]") != std::string::npos; }, [this] { line.callerTypes("z\r"); });
  std::string buf(1, ' ');
  run([&] { GETLINE(buf); });
  // The colour goes out once at the start of the line and again after the status key, before the Z
  // is echoed.
  EXPECT_EQ(line.take(), "\x1b[0;1;37m\x1b[0;1;37mZ\r\n");
}

// --- status lines -----------------------------------------------------------------------

class Status : public TerminalTest {};

TEST_F(Status, UserLineColumnForColumn) {
  asRemote();
  DOORINFO.userName = "ABCDEFGHIJ";
  DOORINFO.lastDate = "12/20/26";
  DOORINFO.timesOn = 12;
  DOORINFO.securityLevel = 110;
  DOORINFO.uploads = 0;
  DOORINFO.downloads = -3;
  clock.set(at(2026, 12, 22, 14, 7, 0));
  STATUSLINE(0);
  // rowText counts rows from 0 and keeps trailing blanks, so the pieces below cover all 80
  // columns: 2+2+5+2+30+26+5+2+5+1.
  std::string r24 = m.screen.rowText(23);
  EXPECT_EQ(r24.substr(0, 2), " 3");
  EXPECT_EQ(r24.substr(2, 2), " (");
  EXPECT_EQ(r24.substr(4, 5), " 2400");
  EXPECT_EQ(r24.substr(9, 2), ") ");
  EXPECT_EQ(r24.substr(11, 30), "ABCDEFGHIJ" + std::string(20, ' '));
  EXPECT_EQ(r24.substr(41, 26), std::string(26, ' '));
  EXPECT_EQ(r24.substr(67, 5), "14:00");
  EXPECT_EQ(r24.substr(72, 2), "  ");
  EXPECT_EQ(r24.substr(74, 5), "14:07");
  EXPECT_EQ(r24.substr(79), " ");
  // A number keeps a place for its sign, blank unless negative, hence "U = 0" but "D =-3".
  EXPECT_EQ(row(25), " 12/20/26  TO = 12    Level = 110    U = 0    D =-3      [End]=Keys");
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(attr(24, c), 0x70);
  EXPECT_TRUE(term::term.userLineShown);
}

TEST_F(Status, LocalAndValuesLongerThanTheirFields) {
  asLocal();
  STATUSLINE(0);
  EXPECT_EQ(cells(24, 1, 11), " 3 (Local) ");
  DOORINFO.nodeNumber = 100;
  door::core.localMode = 0;
  DOORINFO.connectBaud = 115200;
  DOORINFO.userName = std::string(31, 'N');
  STATUSLINE(0);
  // Field widths are minimums: a longer value is written whole and pushes the rest to the right.
  // Here 3+2+6+2 = 13 columns come before the name, where the usual line has 11.
  EXPECT_EQ(row(24).substr(0, 13), "100 (115200) ");
  EXPECT_EQ(row(24).substr(13, 31), std::string(31, 'N'));
  EXPECT_EQ(row(24).substr(44, 26), std::string(26, ' '));
}

TEST_F(Status, KeysHelpAndCallerDetails) {
  asLocal();
  STATUSLINE(2);
  EXPECT_EQ(row(24), "            [F5] = Dos Shell        [F8] = Twit            [F10] = Chat");
  EXPECT_EQ(row(25),
            std::string("          [Home] = User Info      [CF10] = Answer Page      [") + "\x18\x19" + "] = Time");
  EXPECT_FALSE(term::term.userLineShown);
  DOORINFO.city = "Springfield";
  DOORINFO.homePhone = "555-0100";
  DOORINFO.businessPhone = "555-0199";
  DOORINFO.password = "SECRET";
  DOORINFO.expireDate = "12/31/27";
  DOORINFO.pageLength = 23;
  STATUSLINE(4);
  EXPECT_EQ(row(24), " Springfield" + std::string(18, ' ') + "   Home : 555-0100   Bus : 555-0199");
  EXPECT_EQ(row(25),
            " Pwrd : ******      "
            "     Subscription : 12/31/27       Page : 23");
  // The password is shown as one star for each character, six for this one, and its text must not
  // reach the screen.
  EXPECT_EQ(row(25).find("SECRET"), std::string::npos);
}

TEST_F(Status, TheCursorComesBack) {
  asLocal();
  pc::locate(7, 12);
  STATUSLINE(0);
  EXPECT_EQ(pc::cursorRow(), 7);
  EXPECT_EQ(pc::cursorColumn(), 12);
  EXPECT_TRUE(m.screen.cursorShown());
  // The view has to end above the status rows again, or scrolling text would run over them.
  EXPECT_EQ(m.viewBottom, 22);
}

TEST_F(Status, ClockOncePerMinuteAndNeverOverHelp) {
  asLocal();
  // Time must move only where the test moves it, or the 59 and 60 second steps would not be exact.
  tickOnIdle = false;
  clock.set(at(2026, 12, 22, 14, 0, 30));
  STATUSLINE(0);
  clock.set(at(2026, 12, 22, 14, 5, 0));
  CLOCKUPDATE();  // the first call only starts the minute
  EXPECT_EQ(cells(24, 75, 5), "14:00");
  clock.advance(59);
  CLOCKUPDATE();
  EXPECT_EQ(cells(24, 75, 5), "14:00");
  // 59 + 1 seconds complete the minute begun at 14:05:00, so the clock goes from 14:00 straight to
  // 14:06.
  clock.advance(1);
  CLOCKUPDATE();
  EXPECT_EQ(cells(24, 75, 5), "14:06");
  EXPECT_EQ(cells(24, 68, 5), "14:00") << "the logon time stays";
  STATUSLINE(2);
  std::string help = row(24);
  // Ten minutes are overdue here, yet the help text must stay, because the clock's columns belong
  // to the user line.
  clock.advance(600);
  CLOCKUPDATE();
  EXPECT_EQ(row(24), help);
}

}  // namespace
}  // namespace yxtest

namespace yxtest {
namespace {
TEST_F(LineInput, AFloodOfKeysNeverLetsMoreThanTheBufferIn) {
  asRemote();
  std::string buf(1, ' ');
  line.callerTypes(std::string(100000, 'z') + "\r");
  auto r = run([&] { term::GETLINE(buf); });
  EXPECT_EQ(buf, "Z");
  // The surplus keys are read and thrown away up to Enter, so none are left over for the next
  // prompt.
  EXPECT_TRUE(line.incoming.empty());
  (void)r;
}
}  // namespace
}  // namespace yxtest

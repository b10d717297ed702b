// Line counting, the More and any-key prompts, and text file display.
#include <sys/resource.h>

#include "door/serial/uart.h"
#include "unit/terminal.h"

namespace yxtest {
namespace {

using door::DOORINFO;
using namespace term;

// Both forms of a prompt show the same text, 45 columns for More and 28 for the any-key prompt.
// Those widths return as the 45 and 28 in the cursor-left sequences expected below, so a change of
// wording changes the erase counts too.
const std::string kMoreAnsi =
    "\x1b[1;31;40mMORE - \x1b[33m[\x1b[31mY\x1b[33m]es, [\x1b[31mN\x1b[33m]o, [\x1b[31mC\x1b[33m]ontinous, "
    "[\x1b[31mR\x1b[33m]edisplay\x1b[0m ";
const std::string kMorePlain = "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay ";
const std::string kAnyAnsi = "\x1b[1;33;40mPress [\x1b[31mAny Key\x1b[33m] To Continue\x1b[0m ";
const std::string kAnyPlain = "Press [Any Key] To Continue ";

std::string numberedLines(int n, const std::string& prefix = "line ") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + "\r\n";
  return s;
}

class Paging : public TerminalTest {
 protected:
  Paging() { asRemote(); }
  // Shows a file; each More prompt is answered by the next of `answers`.
  void show(const std::string& content, const std::vector<std::string>& answers = {}) {
    writeFile("shown", content);
    // No colour sequence falls inside "edisplay", so one watch text serves the coloured and the
    // plain prompt. The watches are set before the display starts because SHOWFILE waits for its
    // answers inside run(). An answer whose prompt does not come stays behind in `watches`.
    for (const std::string& a : answers) onceSent("edisplay", [this, a] { line.callerTypes(a); });
    run([] { SHOWFILE("shown"); });
  }
};

// Each prompt as it reaches the line, between the page's last line end and
// the erase that follows the answer: the erase takes back exactly what the
// caller sees of it (45 columns for More, 28 for Press Any Key).
TEST_F(Paging, PromptsOnTheLineAreErasedByTheirVisibleWidth) {
  auto visible = [](const std::string& s) {  // what a terminal shows of it
    std::string shown;
    for (size_t i = 0; i < s.size(); ++i) {
      // An escape sequence is skipped up to its final letter, with '[' ruled out as that letter
      // because it only opens the sequence. For "\x1b[31mY" the inner loop stops at 'm', the outer
      // one steps past it, and only "Y" is kept.
      if (s[i] == 0x1b) {
        while (i < s.size() && !(s[i] >= 'A' && s[i] <= 'z' && s[i] != '[')) ++i;
      } else {
        shown.push_back(s[i]);
      }
    }
    return shown;
  };
  const std::string more = "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay ";
  const std::string anyKey = "Press [Any Key] To Continue ";
  struct Case {
    bool ansi;
    const char* first;  // the display file's first character: '@' asks for any key
    // A reference, not a copy: the loop tells the two prompts apart by comparing this address with
    // that of `more`.
    const std::string& text;
    std::string erase;
  } cases[] = {
      {true, "", more, "\x1b[45D\x1b[K"},
      {false, "", more, ""},
      {true, "@", anyKey, "\x1b[28D\x1b[K"},
      {false, "@", anyKey, ""},
  };
  EXPECT_EQ(more.size(), 45u);
  EXPECT_EQ(anyKey.size(), 28u);
  for (Case& c : cases) {
    // Without ANSI there is no cursor-left sequence, so each visible character costs a backspace,
    // a blank and a backspace: 45 columns make 135 bytes. An empty `erase` in the table marks
    // these cases.
    if (c.erase.empty())
      for (size_t i = 0; i < c.text.size(); ++i) c.erase += "\b \b";
    DOORINFO.ansiOn = c.ansi ? 1 : 0;
    writeFile("shown", c.first + numberedLines(30));
    onceSent(&c.text == &more ? "edisplay" : "Continue", [this] { line.callerTypes("Y"); });
    line.take();
    run([] { SHOWFILE("shown"); });
    std::string sent = line.take();
    size_t start = sent.find("line 23\r\n");
    ASSERT_NE(start, std::string::npos) << c.text;
    start += 9;
    size_t erase = sent.find(c.erase, start);
    ASSERT_NE(erase, std::string::npos) << c.text << (c.ansi ? " ansi" : " plain");
    EXPECT_EQ(visible(sent.substr(start, erase - start)), c.text) << (c.ansi ? "ansi" : "plain");
  }
}

TEST_F(Paging, FirstPromptAfterThe23rdLineEndThenEvery23) {
  show(numberedLines(60), {"\r", " "});
  std::string sent = line.take();
  EXPECT_EQ(count(sent, kMoreAnsi), 2u);
  size_t first = sent.find(kMoreAnsi);
  EXPECT_EQ(sent.substr(first - 9, 9), "line 23\r\n");
  size_t second = sent.find(kMoreAnsi, first + 1);
  EXPECT_EQ(sent.substr(second - 9, 9), "line 46\r\n");
  EXPECT_NE(sent.find("line 60"), std::string::npos);
}

TEST_F(Paging, AnswersOfTheMorePrompt) {
  struct Case {
    std::string answer;
    bool rest;       // the rest of the file follows
    size_t prompts;  // More prompts in all
  } cases[] = {{"Y", true, 2},  {"y", true, 2},  {"\r", true, 2}, {" ", true, 2},
               {"N", false, 1}, {"n", false, 1}, {"C", true, 1}};
  for (const Case& c : cases) {
    line.take();
    show(numberedLines(60), {c.answer, "Y"});
    std::string sent = line.take();
    EXPECT_EQ(sent.find("line 60") != std::string::npos, c.rest) << c.answer;
    EXPECT_EQ(count(sent, kMoreAnsi), c.prompts) << c.answer;
    EXPECT_NE(sent.find(kMoreAnsi + "\x1b[45D\x1b[K\x1b[0;1;33m"), std::string::npos) << "erased in place";
    // After N or C the unused "Y" is still waiting for a prompt. Left in place, it could answer
    // the first prompt of the next case instead of that case's own key.
    watches.clear();
  }
}

TEST_F(Paging, NStopsWithOneLineEndThenTheClosingOne) {
  show(numberedLines(60), {"N"});
  std::string sent = line.take();
  // The 21 bytes are 5 for cursor left, 3 for erase to end of line, 9 for the colour and 4 for the
  // two line ends.
  EXPECT_EQ(sent.substr(sent.size() - 21), "\x1b[45D\x1b[K\x1b[0;1;33m\r\n\r\n");
  EXPECT_EQ(sent.find("line 24"), std::string::npos);
}

TEST_F(Paging, IgnoredKeysAtTheMorePrompt) {
  writeFile("shown", numberedLines(30));
  // Five keys that mean nothing here come before the valid Y: x, q, 5, Escape and Ctrl-K. Finding
  // a single prompt in the output shows that an ignored key does not draw it again.
  onceSent("edisplay", [this] { line.callerTypes("xq5\x1b\x0bY"); });
  run([] { SHOWFILE("shown"); });
  std::string sent = line.take();
  EXPECT_NE(sent.find("line 30"), std::string::npos);
  EXPECT_EQ(count(sent, kMoreAnsi), 1u);
}

TEST_F(Paging, RedisplayShowsEveryBlockInFull) {
  std::string content;
  // Rows 0 to 9 take 48 bytes and later ones 49, so the loop stops after 62 rows with 3028 bytes,
  // which spans three blocks of 1024.
  for (int i = 0; content.size() < 3000; ++i)
    content += "row " + std::to_string(i) + " " + std::string(40, '.') + "\r\n";
  // Forty rows are 1950 bytes, so the prompt comes while the second block is being shown. R
  // therefore has to go back to the first block, not just to the start of the current one.
  DOORINFO.pageLength = 40;
  show(content, {"R", "C"});
  std::string sent = line.take();
  EXPECT_EQ(count(sent, "row 0 "), 2u);
  size_t second = sent.find("row 0 ", sent.find("row 0 ") + 1);
  // The first 1024 bytes lie within the first 40 rows, so no prompt can interrupt them and they
  // must appear in one piece after the second "row 0 ".
  EXPECT_NE(sent.find(content.substr(0, 1024), second), std::string::npos);
  EXPECT_NE(sent.find(content.substr(content.size() - 200)), std::string::npos);
}

TEST_F(Paging, PlainPromptErasedByBackspaces) {
  DOORINFO.ansiOn = 0;
  show(numberedLines(30), {"Y"});
  std::string sent = line.take();
  std::string erase;
  for (int i = 0; i < 45; ++i) erase += "\b \b";
  EXPECT_NE(sent.find(kMorePlain + erase), std::string::npos);
}

TEST_F(Paging, PageLengthZeroNeverPromptsButCtrlKBringsThePrompt) {
  DOORINFO.pageLength = 0;
  show(numberedLines(100));
  EXPECT_EQ(count(line.take(), "edisplay"), 0u);
  // A key waiting at a line end is taken; Ctrl-K ends continuous output.
  writeFile("shown", numberedLines(100));
  line.whenSent("line 10\r\n", [this] { line.callerTypes("\x0b"); });  // in the middle of the display
  // C returns to continuous output, so the remaining lines pass without a second prompt.
  onceSent("edisplay", [this] { line.callerTypes("C"); });
  run([] { SHOWFILE("shown"); });
  std::string sent = line.take();
  EXPECT_EQ(count(sent, kMoreAnsi), 1u);
  EXPECT_NE(sent.find("line 100"), std::string::npos);
}

TEST_F(Paging, OutsideADisplayNoPromptButTheIdleBaseMoves) {
  tickOnIdle = false;
  // Two line ends would fill a page of 2, but no file is being shown, so no prompt may come.
  DOORINFO.pageLength = 2;
  // Starting from 0 makes sure that the current time found afterwards was put there by NEWLINES.
  DOORINFO.lastActivity = 0;
  NEWLINES(2);
  EXPECT_EQ(count(line.take(), "MORE"), 0u);
  EXPECT_EQ(DOORINFO.lastActivity, door::GETTIME());
}

TEST_F(Paging, SysopKeysServedAtLineEnds) {
  show(numberedLines(5));
  keys({pc::key::kEnd, pc::keyWordForAscii('z')});
  NEWLINES(1);
  EXPECT_EQ(row(24).substr(0, 16), "            [F5]");
  EXPECT_EQ(m.keyboard.size(), 1u) << "other keys stay where they are";
  keys({pc::key::kPgUp});
  // This also removes the 'z' left from the first half; otherwise the count of 1 below would not
  // show that PgUp was taken.
  m.keyboard.clear();
  keys({pc::key::kPgUp, pc::keyWordForAscii('z')});
  NEWLINES(1);
  EXPECT_EQ(m.keyboard.size(), 1u) << "PgUp is taken and does nothing";
}

// The caller's bytes and the sysop's keys are tried in turn, with localKey 0 for no local key. The
// border lies at the top of ASCII: '~' (0x7E) is accepted, while 0x7F is ignored like Backspace
// and Escape.
TEST_F(Paging, AnyKeyAcceptedAndIgnoredKeys) {
  struct Case {
    std::string bytes;
    uint16_t localKey;
    bool accepted;
  } cases[] = {{"a", 0, true},
               {"~", 0, true},
               {"\r", 0, true},
               {"\x0b", 0, true},
               {"\x18", 0, true},
               {"\x1b", 0, false},
               {"\x08", 0, false},
               {"\x7f", 0, false},
               {"", pc::key::kHome, false},
               {"", pc::key::kUp, false},
               {"", pc::key::kCtrlF10, false},
               {"", pc::key::kEscape, false}};
  for (const Case& c : cases) {
    line.take();
    line.callerTypes(c.bytes);
    if (c.localKey) keys({c.localKey});
    bool back = false;
    // Not accepted: the prompt waits until the idle limit ends the call.
    run([&] {
      ANYKEY();
      // Reached only if ANYKEY returns. When the idle limit ends the call, control leaves run()
      // without coming here and `back` stays false.
      back = true;
    });
    EXPECT_EQ(back, c.accepted) << int(c.bytes.empty() ? c.localKey : c.bytes[0]);
    if (c.accepted) {
      EXPECT_EQ(line.take(), kAnyAnsi + "\x1b[28D\x1b[K\x1b[0;1;33m");
    }
    if (!c.accepted) {
      // The call ended: start it again for the next case.
      m.keyboard.clear();
      reopenPort(1, 2400);
      DOORINFO.startTime = door::GETTIME();
    }
    // The idle limit counts from lastActivity, so each case needs a fresh start after the long
    // wait of the one before.
    DOORINFO.lastActivity = door::GETTIME();
  }
}

// --- file display ------------------------------------------------------------------------

class Display : public Paging {};

// With ANSI on, the name with a G added is tried and the plain name serves when there is none, as
// for "news". With ANSI off, welcomeG is passed over although it exists. A missing file sends
// nothing, not even the opening line end.
TEST_F(Display, TheAnsiVariantWhenThereIsOne) {
  writeFile("welcome", "plain\r\n");
  writeFile("welcomeG", "ansi\r\n");
  run([] { SHOWFILE("welcome"); });
  EXPECT_NE(line.take().find("ansi"), std::string::npos);
  DOORINFO.ansiOn = 0;
  run([] { SHOWFILE("welcome"); });
  EXPECT_NE(line.take().find("plain"), std::string::npos);
  DOORINFO.ansiOn = 1;
  writeFile("news", "only plain\r\n");
  run([] { SHOWFILE("news"); });
  EXPECT_NE(line.take().find("only plain"), std::string::npos);
  run([] { SHOWFILE("missing"); });
  EXPECT_EQ(line.take(), "");
}

TEST_F(Display, EmptyFileGivesTheColourAndTwoLineEnds) {
  show("");
  EXPECT_EQ(line.take(), "\r\n\x1b[0;1;33m\r\n");
}

TEST_F(Display, BlockBordersAndLinesCountedOnce) {
  struct Case {
    // The sizes are one full block, one byte more, two full blocks, and two blocks with 952 bytes
    // over. Comparing the whole output shows a byte lost or doubled at a border.
    size_t size;
  } cases[] = {{1024}, {1025}, {2048}, {3000}};
  DOORINFO.pageLength = 0;
  for (const Case& c : cases) {
    std::string content;
    for (size_t i = 0; content.size() < c.size; ++i) content += char('a' + i % 26);
    for (size_t i = 100; i < content.size(); i += 113) content[i] = '\n';
    content.resize(c.size);
    line.take();
    show(content);
    std::string sent = line.take();
    EXPECT_EQ(sent, "\r\n\x1b[0;1;33m" + content + "\r\n") << c.size;
  }
  // A line across the border of two blocks is counted once.
  DOORINFO.pageLength = 3;
  // The x line ends at byte 1022, so two of the ten y's are in the first block and eight in the
  // second. Were that line counted twice, the page of 3 would be full before the z line.
  std::string crossing = std::string(1020, 'x') + "\r\n" + std::string(10, 'y') + "\r\n" + "z\r\n";
  show(crossing, {"Y"});
  std::string sent = line.take();
  EXPECT_EQ(count(sent, kMoreAnsi), 1u);
  EXPECT_NE(sent.find("z\r\n" + kMoreAnsi), std::string::npos) << "the crossing line is counted once";
}

TEST_F(Display, FirstLineMarkers) {
  DOORINFO.pageLength = 5;
  show("{no paging\r\n" + numberedLines(30));
  std::string sent = line.take();
  EXPECT_EQ(count(sent, "MORE"), 0u);
  // The marker '{' goes out as a NUL in its place. It is built from a count and a character
  // because a literal would end at the NUL.
  EXPECT_NE(sent.find(std::string(1, '\0') + "no paging"), std::string::npos);

  writeFile("shown", "@any key\r\n" + numberedLines(12));
  onceSent("Continue", [this] { line.callerTypes("x"); });
  onceSent("Continue", [this] { line.callerTypes("x"); });
  run([] { SHOWFILE("shown"); });
  sent = line.take();
  EXPECT_EQ(count(sent, kAnyAnsi), 2u);
  EXPECT_EQ(count(sent, "MORE"), 0u);
  EXPECT_EQ(term::term.promptMode, kMorePrompt) << "back to More after the display";
}

TEST_F(Display, ClearSequenceInTheFirstLineOnly) {
  STATUSLINE(0);
  SENDLINE("old text", 0, 1);
  show("\x1b[2JTitle\r\nbody\r\n");
  EXPECT_NE(line.take().find("\x1b[2JTitle\r\n"), std::string::npos) << "the caller's screen is cleared";
  EXPECT_EQ(viewportText().find("old text"), std::string::npos);
  // On the sysop's screen the four bytes ESC [ 2 J leave four NUL cells before the title, while
  // the caller gets the sequence itself.
  EXPECT_EQ(cells(1, 1, 9), std::string(4, '\0') + "Title");
  EXPECT_EQ(cells(24, 1, 3), " 3 ") << "the status rows survive";
  // In a later line the sequence passes unchanged to both sides.
  show("Title\r\nbody \x1b[2J again\r\n");
  EXPECT_NE(line.take().find("body \x1b[2J again"), std::string::npos);
  // "Title" is gone because the sequence in the second line was obeyed on this screen as well.
  EXPECT_EQ(viewportText().find("Title"), std::string::npos);
}

TEST_F(Display, AbortFromEitherSide) {
  // With 21 lines in all the first page never fills, so no More prompt can take the keys meant for
  // the display.
  std::string big = numberedLines(20) + "last\r\n";
  writeFile("shown", big);
  struct Case {
    std::function<void()> press;
    bool aborts;
  } cases[] = {
      {[this] { line.callerTypes("\x18"); }, true},          {[this] { line.callerTypes("\x0b"); }, true},
      {[this] { keys({pc::keyWordForAscii(0x0b)}); }, true}, {[this] { keys({pc::keyWordForAscii(0x18)}); }, true},
      {[this] { line.callerTypes("abc"); }, false},          {[this] { typeLocal("q"); }, false},
  };
  for (const Case& c : cases) {
    // Ctrl-K aborts here because the display is paging; with a page length of 0 it brings the
    // prompt back instead.
    line.whenSent("line 5\r\n", c.press);
    run([] { SHOWFILE("shown"); });
    std::string sent = line.take();
    EXPECT_EQ(sent.find("last") == std::string::npos, c.aborts);
    if (c.aborts) {
      EXPECT_EQ(sent.substr(sent.size() - 12), "line 5\r\n\r\n\r\n") << "one line end at the abort, one at the end";
    }
    EXPECT_EQ(serial::COMEMPTY(), 1) << "what was typed is dropped";
    EXPECT_TRUE(m.keyboard.empty());
  }
}

// The display has only 11 lines, so no any-key prompt comes up to take the Ctrl-X. It must still
// be in the receive buffer at the end.
TEST_F(Display, AbortKeysAreNotReadInAnAnyKeyDisplay) {
  writeFile("shown", "@title\r\n" + numberedLines(10));
  line.whenSent("line 3\r\n", [this] { line.callerTypes("\x18"); });
  run([] { SHOWFILE("shown"); });
  EXPECT_NE(line.take().find("line 10"), std::string::npos);
  EXPECT_EQ(serial::COMEMPTY(), 0) << "typed ahead for the next any-key prompt";
}

TEST_F(Display, ABinaryFileWithoutLineFeedsIsSentAsItIs) {
  std::string bytes;
  // Steps of 7 run through all 256 byte values, and the line feed among them is replaced by NUL.
  // Without a line feed no line is counted, so 5000 bytes pass without a prompt.
  for (int i = 0; i < 5000; ++i) bytes.push_back(char((i * 7) % 256 == 10 ? 0 : (i * 7) % 256));
  show(bytes);
  EXPECT_EQ(line.take(), "\r\n\x1b[0;1;33m" + bytes + "\r\n");
  EXPECT_FALSE(term::term.pagingOn);
  EXPECT_FALSE(term::term.stopRequested);
  EXPECT_FALSE(term::term.redisplayRequested);
}

TEST_F(Display, AfterADisplayTheUserLineIsBack) {
  STATUSLINE(2);
  show("x\r\n");
  EXPECT_EQ(cells(24, 1, 3), " 3 ");
}

TEST_F(Display, AFiveMegabyteFileInBoundedMemory) {
  asLocal();
  DOORINFO.pageLength = 0;
  std::string content;
  // 5 << 20 is 5,242,880 bytes, which 65,536 lines of 80 bytes fill exactly, so the string never
  // outgrows the room reserved.
  content.reserve(5 << 20);
  while (content.size() < (5u << 20)) content += std::string(78, 'm') + "\r\n";
  writeFile("big", content);
  content.clear();
  content.shrink_to_fit();
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  run([] { SHOWFILE("big"); });
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 2048) << "kilobytes";
}

}  // namespace
}  // namespace yxtest

namespace yxtest {
namespace {

TEST_F(Paging, CtrlXFoundAtAPageBreakEndsContinuousOutput) {
  writeFile("shown", numberedLines(100));
  onceSent("edisplay", [this] { line.callerTypes("C"); });           // continuous from the first page
  line.whenSent("line 46\r", [this] { line.callerTypes("\x18"); });  // just before a page break
  onceSent("edisplay", [this] { line.callerTypes("N"); });
  run([] { SHOWFILE("shown"); });
  std::string sent = line.take();
  EXPECT_EQ(count(sent, kMoreAnsi), 2u) << "the prompt is back after Ctrl-X";
  EXPECT_EQ(sent.find("line 100"), std::string::npos);
}

}  // namespace
}  // namespace yxtest

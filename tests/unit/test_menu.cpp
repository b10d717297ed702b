// The start screens, the menu loop and the transfers.
#include "app/yarvex.h"
#include "door/serial/uart.h"
#include "unit/terminal.h"

namespace yxtest {
namespace {

using door::DOORINFO;
using yarvex::cfg;

const std::string kPrompt = "Command [F]ile List [U]pload [D]ownload [C]olor [Q]uit to Board: ";
const std::string kProtocol = "Please Select Protocol: ";

class Menu : public TerminalTest {
 protected:
  // A caller at 19200 on COM2, a small set of DOS files and a configuration that the tests then
  // vary. The batch files may be empty because the shell is replaced below, but they must exist: a
  // transfer whose batch file is missing is refused before anything runs.
  Menu() {
    asRemote(19200, 2);  // the caller on COM2
    makeDir("FILES");
    makeDir("DOOR");
    writeFile("FILES/game.zip", "zip");
    writeFile("welcome", "WELCOME SCREEN\r\n");
    writeFile("proto", "Z) Zmodem\r\n");
    writeFile("EXTSZ.BAT", "");
    writeFile("EXTRZ.BAT", "");
    cfg.fileListName = "C:\\DOOR\\FILES.LST";
    cfg.fileDirectory = "C:\\FILES";
    cfg.dirCommand = "dir C:\\FILES >C:\\DOOR\\FILES.LST";
    cfg.dirListMode = 0;
    cfg.restrictedFlag = 'N';
    // The letters are numbered from 1, so the empty first entry is there only to make both indexes
    // agree.
    const char* letters[] = {"", "Z", "Y", "X", "K", "A"};
    for (int i = 1; i <= 5; ++i) cfg.protocolLetter[i] = letters[i];
    // Stands in for the command shell: it records the line and reports success. For the dir
    // command it also writes the file list, numbered by the commands recorded so far, so that a
    // test can tell a rebuilt list from an older one.
    shell.onRun = [this](pc::Machine&, const std::string& command) {
      commands.push_back(command);
      if (command.rfind("dir ", 0) == 0)
        writeFile("DOOR/FILES.LST", "LISTING " + std::to_string(commands.size()) + "\r\n");
      return 0;
    };
  }
  // Answers prompts in order: each answer waits for its prompt text.
  void answer(const std::string& prompt, const std::string& reply) {
    // Both strings are copied into the callback, which runs later, once the door has sent the
    // prompt, when the references given to answer() may no longer be valid.
    onceSent(prompt, [this, reply] { line.callerTypes(reply); });
  }
  // The answers have to be queued before this call, since it returns only when the menu loop ends;
  // in most tests a final q sees to that.
  void runMenu() {
    run([] { yarvex::menuLoop(); });
  }
  std::vector<std::string> commands;
};

TEST_F(Menu, EveryPassClearsAndShowsTheWelcome) {
  // Enter alone, an unknown letter and a digit each lead to another pass, and q ends the fourth.
  // The counts of 4 also show that quitting does not clear the screen once more.
  answer(kPrompt, "\r");
  answer(kPrompt, "x\r");
  answer(kPrompt, "5\r");
  answer(kPrompt, "q\r");
  runMenu();
  std::string sent = line.take();
  EXPECT_EQ(count(sent, "\x1b[2J"), 4u);
  EXPECT_EQ(count(sent, "WELCOME SCREEN"), 4u);
  EXPECT_EQ(count(sent, "\x1b[0;1;36m" + kPrompt), 4u);
  EXPECT_NE(sent.find("Yarvex " + yarvex::kDoorVersion), std::string::npos) << "the quit banner";
  EXPECT_NE(sent.find("\r\n\r\nReturning to Test Board.\r\n"), std::string::npos);
  EXPECT_EQ(serial::drv.portOpen, 0);
}

TEST_F(Menu, ColourTwiceLeavesItAsItWas) {
  // Each run passes through both colour states whichever it starts in: the first and third prompts
  // have the starting one, the second the other. So both kinds of clear must appear in the output.
  for (int16_t start : {int16_t(0), int16_t(1)}) {
    DOORINFO.ansiOn = start;
    // Quitting closes the port, so each further run in the same test has to open it again. The
    // take() after it drops earlier output, so the checks see this run alone.
    reopenPort(2);
    line.take();
    answer(kPrompt, "c\r");
    answer(kPrompt, "c\r");
    answer(kPrompt, "q\r");
    runMenu();
    EXPECT_EQ(DOORINFO.ansiOn, start);
    std::string sent = line.take();
    EXPECT_NE(sent.find('\x0c'), std::string::npos) << "a form feed while colour was off";
    EXPECT_NE(sent.find("\x1b[2J"), std::string::npos) << "the ANSI clear while it was on";
  }
}

// Mode 2 runs the dir command before every showing, so two showings give two commands. In modes 0
// and 1 the menu runs none, and with the list deleted beforehand both showings report it missing.
TEST_F(Menu, FileListByDirListMode) {
  struct Case {
    int16_t mode;
    size_t rebuilds;
  } cases[] = {{0, 0}, {1, 0}, {2, 2}};
  for (const Case& c : cases) {
    commands.clear();
    ::unlink(path("DOOR/FILES.LST").c_str());
    cfg.dirListMode = c.mode;
    reopenPort(2);
    line.take();
    answer(kPrompt, "f\r");
    answer("Continue", "x");
    answer(kPrompt, "F\r");
    answer("Continue", "x");
    answer(kPrompt, "q\r");
    runMenu();
    EXPECT_EQ(commands.size(), c.rebuilds) << c.mode;
    std::string sent = line.take();
    if (c.rebuilds) {
      // The shell writes the number of commands so far into the list, so this text can come only
      // from the second rebuild.
      EXPECT_NE(sent.find("LISTING 2"), std::string::npos);
      EXPECT_EQ(commands[0], "dir C:\\FILES >C:\\DOOR\\FILES.LST");
    } else {
      EXPECT_EQ(count(sent, "\x1b[0;1;31mCan't locate File List\r\n\r\n\r\n"), 2u) << c.mode;
    }
  }
}

TEST_F(Menu, StartScreens) {
  writeFile("open", "OPEN SCREEN\r\n");
  writeFile("news", "NEWS SCREEN\r\n");
  cfg.dirListMode = 1;
  answer("Continue", "x");
  answer("Continue", "x");
  run([] { yarvex::startScreens(true); });
  std::string sent = line.take();
  EXPECT_LT(sent.find("OPEN SCREEN"), sent.find("NEWS SCREEN"));
  // In mode 1 the file list is built by the start screens, once, and not from the menu.
  EXPECT_EQ(commands, std::vector<std::string>{"dir C:\\FILES >C:\\DOOR\\FILES.LST"});
  // One answer is enough this time: without the open screen only the news waits for a key.
  answer("Continue", "x");
  run([] { yarvex::startScreens(false); });
  sent = line.take();
  EXPECT_EQ(sent.find("OPEN SCREEN"), std::string::npos) << "restricted: no open screen";
  EXPECT_NE(sent.find("NEWS SCREEN"), std::string::npos);
}

// What the watchers are told at each prompt: a display's any-key prompt is
// still the display, the protocol and file-name prompts the transfer, and
// only the command prompt the menu.
TEST_F(Menu, TheActivityAtEachPrompt) {
  using What = yarvex::Activity::What;
  DOORINFO.userName = "MARY ANN SMITH";
  writeFile("news", "NEWS SCREEN\r\n");
  std::vector<std::pair<std::string, What>> seen;
  // Reads the activity before it types the reply, so what is recorded belongs to the prompt still
  // waiting. seen is held by reference and must outlive the run; the two strings are copied.
  auto note = [&](const std::string& where, const std::string& reply) {
    onceSent(where, [this, &seen, where, reply] {
      seen.emplace_back(where, yarvex::activityNow().what);
      line.callerTypes(reply);
    });
  };
  note("To Continue", "x");
  run([] { yarvex::startScreens(false); });
  note(kPrompt, "d\r");
  note(kProtocol, "z\r");
  note("Download: ", "game.zip\r");
  note(kPrompt, "f\r");
  note("To Continue", "x");
  note(kPrompt, "q\r");
  runMenu();
  std::vector<std::pair<std::string, What>> want = {{"To Continue", What::Display}, {kPrompt, What::Menu},
                                                    {kProtocol, What::Transfer},    {"Download: ", What::Transfer},
                                                    {kPrompt, What::Menu},          {"To Continue", What::Display},
                                                    {kPrompt, What::Menu}};
  EXPECT_EQ(seen, want);
}

class Transfer : public Menu {
 protected:
  // One transfer from the menu; returns what the caller received.
  std::string transfer(const std::string& command, const std::vector<std::pair<std::string, std::string>>& replies) {
    // One test may make several transfers, so the port is opened again and the output, commands
    // and watches of the one before are dropped first.
    reopenPort(2);
    line.take();
    commands.clear();
    watches.clear();
    answer(kPrompt, command + "\r");
    for (const auto& [prompt, reply] : replies) answer(prompt, reply);
    // The replies are used in order, so this q waits for the menu prompt that follows the
    // transfer, not the one that took the command.
    answer(kPrompt, "q\r");
    runMenu();
    return line.take();
  }
};

TEST_F(Transfer, TheExactCommandLines) {
  transfer("d", {{kProtocol, "z\r"}, {"Download: ", "game.zip\r"}});
  // The batch file's name is EXT, then S to send to the caller or R to receive, then the protocol
  // letter. Its arguments are the COM port, the rate and the full DOS path in capitals.
  EXPECT_EQ(commands, std::vector<std::string>{"EXTSZ 2 19200 C:\\FILES\\GAME.ZIP"});
  transfer("u", {{kProtocol, "Z\r"}, {"Upload: ", "new.zip\r"}});
  EXPECT_EQ(commands, std::vector<std::string>{"EXTRZ 2 19200 C:\\FILES\\NEW.ZIP"});
  // A directory given as a bare drive must still get its backslash: C:GAME.ZIP would mean the
  // drive's current directory. The file is written at the root because a download is refused when
  // its file does not exist.
  cfg.fileDirectory = "C:";
  writeFile("GAME.ZIP", "at the root");
  transfer("d", {{kProtocol, "z\r"}, {"Download: ", "game.zip\r"}});
  EXPECT_EQ(commands, std::vector<std::string>{"EXTSZ 2 19200 C:\\GAME.ZIP"});
}

TEST_F(Transfer, ThePortIsReleasedAroundTheBatchFileAndTakenBackEmpty) {
  shell.onRun = [this](pc::Machine&, const std::string& command) {
    commands.push_back(command);
    EXPECT_EQ(serial::drv.portOpen, 0) << "the door let go of the port";
    // UARTs count from 0, so 1 is COM2. The byte has to be gone when the port is opened again, or
    // it would stand before the caller's q at the next menu prompt.
    pc::machine().uart(1)->receive('x');  // reached the UART while the port was closed
    return 0;
  };
  std::string sent = transfer("d", {{kProtocol, "z\r"}, {"Download: ", "game.zip\r"}});
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_NE(sent.find("Please Begin Your Transfer Now.\r\n"), std::string::npos);
  EXPECT_EQ(count(sent, kPrompt), 2u) << "back at the menu";
  EXPECT_EQ(line.rate, 19200u) << "set up at the same rate again";
}

TEST_F(Transfer, ProtocolLettersAsATable) {
  // These letters test the matching. A typed n goes back to the menu although N is set up as a
  // protocol, and neither the lower-case x nor the two-letter KK can be chosen, so each brings the
  // protocol screen again.
  cfg.protocolLetter[2] = "N";
  cfg.protocolLetter[3] = "x";
  cfg.protocolLetter[4] = "KK";
  struct Case {
    std::vector<std::string> typed;  // at the protocol prompt, in order
    size_t screens;                  // protocol screens shown
    bool runs;
  } cases[] = {
      {{"z"}, 1, true},      {{"b", "z"}, 2, true},  {{"n"}, 1, false},
      {{"x", "z"}, 2, true}, {{"kk", "z"}, 2, true}, {{"\r", "z"}, 2, true},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> replies;
    // Enter alone is passed as it is; the other replies get their carriage return here.
    for (const auto& t : c.typed) replies.push_back({kProtocol, t == "\r" ? t : t + "\r"});
    if (c.runs) replies.push_back({"Download: ", "game.zip\r"});
    std::string sent = transfer("d", replies);
    EXPECT_EQ(count(sent, kProtocol), c.screens) << c.typed[0];
    EXPECT_EQ(!commands.empty(), c.runs) << c.typed[0];
  }
  // An empty letter makes Enter a valid choice, where in the table above it only brought the
  // screen again. It adds nothing to the batch file's name, hence EXTS.
  cfg.protocolLetter[5] = "";
  writeFile("EXTS.BAT", "");
  transfer("d", {{kProtocol, "\r"}, {"Download: ", "game.zip\r"}});
  EXPECT_EQ(commands, std::vector<std::string>{"EXTS 2 19200 C:\\FILES\\GAME.ZIP"}) << "Enter selects an empty letter";
}

TEST_F(Transfer, FileNamesAreRefused) {
  for (std::string name : {"AB", "..\\USERS", "C:GAME.ZIP", "A B.ZIP", "GAME.ZIP|X", "*.ZIP", ".ZIP", "GAME.",
                           "ABCDEFGHI.ZIP", "GAME.ZIPS"}) {
    // A refused name brings a message that waits for a key, so the x is needed before the menu
    // returns.
    std::string sent = transfer("d", {{kProtocol, "z\r"}, {"Download: ", name + "\r"}, {"Continue", "x"}});
    EXPECT_NE(sent.find("\x1b[0;1;31mComplete Filename with extension required.\r\n\x07\r\n"), std::string::npos)
        << name;
    EXPECT_TRUE(commands.empty()) << name;
  }
  // The accepted side: three characters are enough and the extension may be left out, but a name
  // with a dot needs something on both sides of it, at most eight characters before and three
  // after.
  for (std::string name : {"ABC", "README", "A_B-C.Z", "GAME.ZIP"}) EXPECT_TRUE(yarvex::plainFileName(name)) << name;
}

TEST_F(Transfer, FailureMessages) {
  std::string sent = transfer("d", {{kProtocol, "z\r"}, {"Download: ", "nofile.zip\r"}, {"Continue", "x"}});
  EXPECT_NE(sent.find("\r\n\x1b[0;1;31mFile Not Found!\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(commands.empty());
  ::unlink(path("EXTRZ.BAT").c_str());
  // nofile.zip is no obstacle here, since an upload brings a new file. What stops it is the batch
  // file deleted above.
  sent = transfer("u", {{kProtocol, "z\r"}, {"Upload: ", "nofile.zip\r"}, {"Continue", "x"}});
  EXPECT_NE(sent.find("\x1b[0;1;31mPlease notify sysop, protocol batch file is missing\r\n\x07\r\n\r\n"),
            std::string::npos);
  EXPECT_TRUE(commands.empty());
}

TEST_F(Transfer, LocalModeRunsNothing) {
  door::core.localMode = 1;
  onceShown("Quit to Board", [this] { typeLocal("d\r"); });
  onceShown(kProtocol, [this] { typeLocal("z\r"); });
  onceShown("Download: ", [this] { typeLocal("game.zip\r"); });
  onceShown("Please Begin Your Transfer Now.", [this] { typeLocal("q\r"); });
  // Drops what the setup sent, so the empty line.sent below speaks for this run alone. The
  // caller's line must stay silent while the sysop works through the same prompts at the console.
  line.take();
  runMenu();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(line.sent, "");
  EXPECT_NE(viewportText().find("Returning to Test Board."), std::string::npos);
}

TEST_F(Transfer, APortThatCannotBeTakenBackEndsTheProgram) {
  shell.onRun = [this](pc::Machine& machine, const std::string& command) {
    commands.push_back(command);
    // Taking the line away while the batch file runs makes the door fail when it opens the port
    // again. The message goes to the sysop's screen, and the program ends without going back to
    // the menu.
    machine.attachLine(1, nullptr);  // the UART is gone
    return 0;
  };
  std::string sent = transfer("d", {{kProtocol, "z\r"}, {"Download: ", "game.zip\r"}});
  EXPECT_NE(viewportText().find("Could Not Initialize Communications Port"), std::string::npos);
  EXPECT_EQ(sent.find("Returning to"), std::string::npos) << "nothing more to the caller";
}

}  // namespace
}  // namespace yxtest

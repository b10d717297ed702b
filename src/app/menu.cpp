// The start screens and the menu loop.
#include "app/yarvex.h"
#include "door/core/door.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace yarvex {

namespace {

// A missing file is passed over in silence, without the key prompt, so a board can leave out
// either start screen.
void showAndWait(const std::string& name) {
  if (door::FILEMISSING(name) == 0) {
    place = Activity::What::Display;
    term::SHOWFILE(name);
    term::ANYKEY();
  }
}

// Must not return: menuLoop is itself noreturn and has no break, so RETURNTOBBS has to end the run
// here.
[[noreturn]] void quit() {
  term::SENDANSI(term::colour::kPrompt);
  term::SENDLINE(kDoorName + " " + kDoorVersion, 0, 0);
  term::SENDANSI(term::colour::kNormal);
  term::SENDLINE(" - back to the board, thanks for calling!", 0, 0);
  term::NEWLINES(1);
  door::PAUSE(1);
  door::RETURNTOBBS();
}

void fileList() {
  place = Activity::What::Display;
  // Mode 2 makes the list anew at each request, before the check below, so a list that did not
  // exist yet can still be found. Mode 1 makes it once, in startScreens.
  if (cfg.dirListMode == 2) pc::shell(cfg.dirCommand);
  if (door::FILEMISSING(cfg.fileListName) == 0) {
    term::SHOWFILE(cfg.fileListName);
    term::ANYKEY();
    return;
  }
  term::CLEARSCREEN();
  term::SENDANSI(term::colour::kError);
  term::SENDLINE("Can't locate File List", 0, 1);
  term::NEWLINES(2);
  term::ANYKEY();
}

}  // namespace

void startScreens(bool open) {
  if (open) showAndWait("open");
  showAndWait("news");
  if (cfg.dirListMode == 1) pc::shell(cfg.dirCommand);
}

void menuLoop() {
  for (;;) {
    term::CLEARSCREEN();
    if (door::FILEMISSING("welcome") == 0) term::SHOWFILE("welcome");
    term::SENDANSI(term::colour::kPrompt);
    term::SENDLINE("Command [F]ile List [U]pload [D]ownload [C]olor [Q]uit to Board: ", 0, 0);
    // Set on every turn, because fileList and TRANSFER leave their own value in place when they
    // return.
    place = Activity::What::Menu;
    std::string command(1, ' ');
    term::GETLINE(command);
    if (command == "F") {
      fileList();
    } else if (command == "U") {
      TRANSFER("R");
    } else if (command == "D") {
      TRANSFER("S");
    } else if (command == "C") {
      // 1 becomes 0; whatever else it holds becomes 1.
      door::DOORINFO.ansiOn = door::DOORINFO.ansiOn == 1 ? 0 : 1;
    } else if (command == "Q") {
      quit();
    }
  }
}

}  // namespace yarvex

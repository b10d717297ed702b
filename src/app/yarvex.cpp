// MAIN: from the board's start of the door until the menu takes over.
#include "app/yarvex.h"

#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace yarvex {

Activity::What place = Activity::What::Starting;

// The order of the tests decides: chat hides paging, and paging hides place. A known caller with
// place still at Starting is reported as Menu.
Activity activityNow() {
  Activity a;
  a.node = door::DOORINFO.nodeNumber;
  a.caller = door::DOORINFO.userName;
  a.minutesLeft = door::DOORINFO.minutesLeft;
  if (term::term.chatActive) a.what = Activity::What::Chat;
  else if (term::term.pagingOn) a.what = Activity::What::Display;
  else if (!a.caller.empty()) a.what = place == Activity::What::Starting ? Activity::What::Menu : place;
  return a;
}

void resetDoorState() {
  door::DOORINFO = {};
  door::core = {};
  term::term = {};
  serial::drv = {};
  cfg = {};
  place = Activity::What::Starting;
}

void MAIN() {
  std::string tail = pc::commandTail();
  // An empty tail or a single space sorts no higher than " " and selects the default name.
  cfg.configName = tail <= std::string(" ") ? std::string("yarvex.cnf") : tail;
  door::OPENCONFIG(cfg.configName);
  door::DOORINIT();
  // Reads on from where the open file stands, so it has to come before the reset below.
  readConfigItems();
  door::core.configFile.reset();
  // Needs items 4 and 15, and must be ready before startScreens, which may run it.
  cfg.dirCommand = "dir " + cfg.fileDirectory + " >" + cfg.fileListName;
  bool open = doorIsOpen();
  if (!open) ENTRYCHECK();
  startScreens(open);
  menuLoop();
}

}  // namespace yarvex

// MAIN: from the board's start of the door until the menu takes over.
#include "app/yarvex.h"

#include "door/door.h"
#include "pc/pc.h"

namespace yarvex {

void MAIN() {
  std::string tail = pc::commandTail();
  cfg.configName = tail <= std::string(" ") ? std::string("yarvex.cnf") : tail;
  door::OPENCONFIG(cfg.configName);
  door::DOORINIT();
  readConfigItems();
  door::core.configFile.reset();
  cfg.dirCommand = "dir " + cfg.fileDirectory + " >" + cfg.fileListName;
  bool open = doorIsOpen();
  if (!open) ENTRYCHECK();
  startScreens(open);
  menuLoop();
}

}  // namespace yarvex

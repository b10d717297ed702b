// The sysop's shell while the caller waits.
#include "door/core/door.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace term {

void DOSSHELL() {
  door::TIMEMARK(1);
  SENDLINE(door::core.crlf + door::core.crlf + door::DOORINFO.sysopName + " Has Exited To Dos, Please Wait ...", 1, 1);
  term.savedDirectory = GETDIR();
  pc::shell("");
  // Without a saved directory the drive and directory stay as they are.
  if (!term.savedDirectory.empty()) SETDIR(term.savedDirectory);
  pc::clearWholeScreen();
  pc::viewPrint(1, 23);
  STATUSLINE(0);
  door::DOORINFO.lastActivity = door::GETTIME();
  door::TIMEMARK(0);
  SENDLINE(door::core.crlf + "I'm Back!", 1, 1);
}

}  // namespace term

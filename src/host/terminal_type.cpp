// Whether ncurses can drive the terminal that TERM names, asked before it
// is started: initscr() on an unknown or missing TERM prints its own words
// and exits the program, which a door must never do.
#include "host/terminal_type.h"

#include <curses.h>
#include <term.h>

#include <cstdlib>
#include <string>

namespace host {

bool terminalUsable(std::string* why) {
  const char* type = std::getenv("TERM");
  if (!type || !*type) {
    *why = "TERM is not set";
    return false;
  }
  int err = 0;
  TERMINAL* saved = cur_term;
  if (setupterm(type, 1, &err) != OK) {
    *why = "the terminal type '" + std::string(type) + "' is not known here (TERM)";
    return false;
  }
  del_curterm(cur_term);
  set_curterm(saved);
  return true;
}

}  // namespace host

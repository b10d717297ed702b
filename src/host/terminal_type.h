// Whether ncurses can start on this terminal, asked before it is started.
#pragma once
#include <string>

namespace host {

// True when TERM is set and names a terminal ncurses knows; the reason otherwise.
bool terminalUsable(std::string* why);

}  // namespace host

// The yarvex program's machine options: they describe the PC, never the door.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace host {

enum class ConsoleKind { Automatic, Tty, None };

struct Options {
  std::string com[2];                                // line forms, empty = no line
  std::vector<std::pair<char, std::string>> drives;  // --drive X=DIR
  ConsoleKind console = ConsoleKind::Automatic;
  bool ansiSys = true;
  std::string shell;
  std::string log;          // --log FILE, "-" for standard error; empty = none
  std::string trace;        // --trace FILE: the machine's trace; empty = none
  std::string tail;         // the DOS command tail
  std::string sysopSocket;  // --sysop-socket PATH or DIR: the sysop's screen for `--attach`
  std::string attach;       // --attach PATH or DIR: be the sysop's screen of a node, no door
  std::string nodes;        // --nodes DIR: list the live nodes, no door
  bool check = false;       // --check: the start-up done dry, its problems told; no call
};

// Parses the command line. Returns -1 to go on, or the exit status to end
// with (0 after --help or --version, 2 after an error, whose one-line
// message has been written to standard error).
int parseOptions(int argc, char** argv, Options& options);

}  // namespace host

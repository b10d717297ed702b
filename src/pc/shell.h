// The command shell: DOS command lines run on the host.
#pragma once
#include <string>
#include <vector>

namespace pc {

class Machine;

// A parsed command line: program words, an output redirection.
struct CommandLine {
  std::vector<std::string> words;
  std::string redirect;  // the file after '>' or '>>', empty when none
  bool append = false;
};

// Splits a DOS command line at blanks and takes out the '>' redirection.
CommandLine parseCommandLine(const std::string& line);

// Runs the command line on `machine` and waits for its end; see pc::shell.
int runCommandLine(Machine& machine, const std::string& line);

}  // namespace pc

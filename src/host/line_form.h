// The text of a line (--com1, --com2): its form and options, read without
// opening anything. It stands alone, so that the programs beside the door
// read a line as the door does.
#pragma once
#include <string>

#include "host/charset.h"

namespace host {

struct LineForm {
  std::string kind;  // tcp-listen, tcp-connect, fd, stdio, tty
  bool telnet = true;
  std::string host;
  std::string port;
  int fd = -1;
  std::string device;
  bool ignoreDcd = false, ignoreCts = false;
  Charset charset = Charset::Cp437;
  // A caller who takes no byte of output for this long is taken as gone (0: never).
  int stallSeconds = kDefaultStallSeconds;
  static constexpr int kDefaultStallSeconds = 60;
};

// False with the reason in `why` when the text is no line the door takes.
bool parseLineForm(const std::string& text, LineForm& out, std::string* why);
std::string lineFormHelp();
// Syntax only: nothing is opened.
bool validLineForm(const std::string& text, std::string* why);
// True when the line form uses the program's standard input and output.
bool usesStdio(const std::string& text);

}  // namespace host

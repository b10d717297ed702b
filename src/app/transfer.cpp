// Uploads and downloads through the protocol batch files.
#include "app/yarvex.h"
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace yarvex {

namespace {

// Lower-case letters fail, so a name has to arrive here in capitals.
bool nameCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Waits for a key before returning, because menuLoop clears the screen next and the message would
// be lost.
void refuse(const std::string& message, int16_t bell, int16_t linesBefore, int16_t linesAfter) {
  if (linesBefore > 0) term::NEWLINES(linesBefore);
  term::SENDANSI(term::colour::kError);
  term::SENDLINE(message, bell, 1);
  term::NEWLINES(linesAfter);
  term::ANYKEY();
}

}  // namespace

// The name is joined to the files directory and put on a command line, so backslashes, colons,
// spaces and redirection signs must not pass. The split is at the first dot: "A.B.C" gives base
// "A" and extension "B.C", whose dot nameCharacter refuses.
bool plainFileName(const std::string& name) {
  if (name.size() < 3) return false;
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string::npos && (ext.empty() || ext.size() > 3)) return false;
  for (char c : base)
    if (!nameCharacter(c)) return false;
  for (char c : ext)
    if (!nameCharacter(c)) return false;
  return true;
}

void TRANSFER(const std::string& direction) {
  const std::string word = direction == "S" ? "Download: " : "Upload: ";
  std::string letter;
  place = Activity::What::Transfer;
  for (;;) {
    term::CLEARSCREEN();
    term::SHOWFILE("proto");
    term::NEWLINES(1);
    term::SENDANSI(term::colour::kPrompt);
    term::SENDLINE("Please Select Protocol: ", 0, 0);
    std::string choice(1, ' ');
    term::GETLINE(choice);
    // Tested before the configured letters, so a protocol given the letter N could not be chosen.
    if (choice == "N") return;
    bool accepted = false;
    for (int i = 1; i <= 5 && !accepted; ++i) {
      if (choice == cfg.protocolLetter[i]) {
        letter = cfg.protocolLetter[i];
        accepted = true;
      }
    }
    if (accepted) break;
  }

  term::SENDANSI(term::colour::kPrompt);
  term::SENDLINE("Please Enter Filename to " + word, 0, 0);
  std::string name(12, ' ');
  term::GETLINE(name);
  if (!plainFileName(name)) {
    refuse("Complete Filename with extension required.", 1, 1, 1);
    return;
  }

  // Direction S with letter Z gives EXTSZ, looked for below as EXTSZ.BAT and run with the port,
  // the rate and the full file name.
  const std::string batch = "EXT" + direction + letter;
  const std::string port = std::to_string(door::DOORINFO.comPort);
  const std::string rate = std::to_string(door::DOORINFO.dteRate);
  const std::string fullName = cfg.fileDirectory + "\\" + name;

  // Only a download needs the file to be there beforehand.
  if (direction == "S" && door::FILEMISSING(fullName) != 0) {
    refuse("File Not Found!", 0, 1, 1);
    return;
  }
  term::NEWLINES(2);
  const std::string commandLine = batch + " " + port + " " + rate + " " + fullName;
  // Checked while the port is still open, so that the refusal can reach the caller.
  if (door::FILEMISSING(batch + ".BAT") != 0) {
    refuse("Please notify sysop, protocol batch file is missing", 1, 0, 2);
    return;
  }
  term::SENDLINE("Please Begin Your Transfer Now.", 0, 1);
  if (door::core.localMode != 0) return;

  // The port is closed first because the batch file is handed the same port number, and opened
  // again before anything more is sent to the caller.
  serial::COMCLOSE();
  pc::shell(commandLine);
  if (door::openCallersPort() != 0) door::portFailure();
}

}  // namespace yarvex

// The current drive and directory as one text, and back again.
#include <algorithm>

#include "door/term/term.h"
#include "pc/ascii.h"
#include "pc/pc.h"

namespace term {

std::string GETDIR() {
  pc::Regs r;
  r.setAh(pc::dosfn::kCurrentDrive);
  pc::intr(pc::kDosInterrupt, r);
  char letter = char('A' + r.al());
  char buffer[64];
  std::fill(buffer, buffer + sizeof buffer, ' ');
  pc::Regs d;
  d.setAh(pc::dosfn::kCurrentDirectory);
  d.setDl(uint8_t(letter - 64));
  d.buffer = buffer;
  pc::intr(pc::kDosInterrupt, d);
  if (d.carry()) return "";
  std::string kept;
  for (char c : buffer) {
    if (c == '\0') break;
    kept.push_back(c);
  }
  return std::string(1, letter) + ":\\" + kept;
}

void SETDIR(const std::string& directory) {
  int drive = 0;
  if (!directory.empty()) {
    char c = pc::ascii::upper(directory[0]);
    drive = c - 65;
    if (drive < 0) drive = 0;
  }
  pc::Regs r;
  r.setAh(pc::dosfn::kSelectDrive);
  r.setDl(uint8_t(drive));
  pc::intr(pc::kDosInterrupt, r);
  std::string asciiz = directory + '\0';
  pc::Regs c;
  c.setAh(pc::dosfn::kChangeDirectory);
  c.buffer = asciiz.data();
  pc::intr(pc::kDosInterrupt, c);
  // A directory that can no longer be entered leaves the door where it is.
}

}  // namespace term

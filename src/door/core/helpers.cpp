/*
 * Probes for files through DOS and tidies names and texts taken from the board's files. SPLITNAME
 * fills the first and last name from userName, and CAPFIRST then sets the case of the first name.
 */
#include "door/core/door.h"
#include "pc/ascii.h"

namespace door {

int16_t FILEMISSING(const std::string& name) {
  // A NUL inside the name would cut it short for DOS: such a name names no file.
  if (name.find('\0') != std::string::npos) return 1;
  std::string asciiz = name + '\0';
  pc::Regs r;
  r.setAh(pc::dosfn::kOpen);
  r.setAl(pc::dosfn::kOpenReadDenyNone);
  r.buffer = asciiz.data();
  pc::intr(pc::kDosInterrupt, r);
  // Carry set means the open failed, for whatever reason, and the file counts as missing.
  if (r.carry()) return 1;
  pc::Regs c;
  c.setAh(pc::dosfn::kClose);
  // On success AX holds the handle, which must be closed again, as the open was only a test.
  c.bx = r.ax;
  pc::intr(pc::kDosInterrupt, c);
  return 0;
}

std::string TRIMNUL(const std::string& text) {
  if (text.empty()) return text;
  std::string s = text;
  // One final NUL counts as a blank and is trimmed with the blanks before it.
  if (s.back() == '\0') s.back() = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

namespace {

void lowerCase(std::string& s) { s = pc::ascii::lower(s); }

void upperFirst(std::string& s) {
  if (!s.empty()) s[0] = pc::ascii::upper(s[0]);
}

}  // namespace

void SPLITNAME() {
  const std::string& name = DOORINFO.userName;
  size_t blank = name.find(' ');
  if (blank == std::string::npos) {
    DOORINFO.firstName = name;
    return;
  }
  DOORINFO.firstName = name.substr(0, blank);
  // Splits at the first blank only: "JOHN VAN DYKE" gives the last name "Van dyke".
  DOORINFO.lastName = name.substr(blank + 1);
  lowerCase(DOORINFO.lastName);
  upperFirst(DOORINFO.lastName);
}

void CAPFIRST() {
  lowerCase(DOORINFO.firstName);
  upperFirst(DOORINFO.firstName);
}

}  // namespace door

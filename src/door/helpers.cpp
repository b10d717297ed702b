#include "door/door.h"

namespace door {

int16_t FILEMISSING(const std::string& name) {
  // A NUL inside the name would cut it short for DOS: such a name names no file.
  if (name.find('\0') != std::string::npos) return 1;
  std::string asciiz = name + '\0';
  pc::Regs r;
  r.ax = 0x3D40;  // open, read only, deny none
  r.buffer = asciiz.data();
  pc::intr(0x21, r);
  if (r.carry()) return 1;
  pc::Regs c;
  c.setAh(0x3E);
  c.bx = r.ax;
  pc::intr(0x21, c);
  return 0;
}

std::string TRIMNUL(const std::string& text) {
  if (text.empty()) return text;
  std::string s = text;
  if (s.back() == '\0') s.back() = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

namespace {

void lowerCase(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
}

void upperFirst(std::string& s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 32);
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
  DOORINFO.lastName = name.substr(blank + 1);
  lowerCase(DOORINFO.lastName);
  upperFirst(DOORINFO.lastName);
}

void CAPFIRST() {
  lowerCase(DOORINFO.firstName);
  upperFirst(DOORINFO.firstName);
}

}  // namespace door

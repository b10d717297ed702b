// Case in ASCII only, as DOS and the door's routines fold it: a to z and A
// to Z, 32 apart; every other byte (CP437's letters from 80h up among them)
// stays as it is.
#pragma once
#include <string>

namespace pc::ascii {

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
inline std::string upper(std::string s) {
  for (char& c : s) c = upper(c);
  return s;
}
inline std::string lower(std::string s) {
  for (char& c : s) c = lower(c);
  return s;
}

}  // namespace pc::ascii

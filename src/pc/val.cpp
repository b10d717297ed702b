// VAL: the number with which a text begins. Needs no machine: the drop-file
// adapter beside the door reads numbers the same way.
#include <cstdlib>
#include <string>

#include "pc/pc.h"

namespace pc {

double val(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  std::string t;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) t.push_back(s[i++]);
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') t.push_back(s[i++]), ++digits;
  if (i < s.size() && s[i] == '.') {
    t.push_back(s[i++]);
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') t.push_back(s[i++]), ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    size_t j = i + 1;
    std::string e = "e";
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) e.push_back(s[j++]);
    size_t ed = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') e.push_back(s[j++]), ++ed;
    if (ed) t += e;
  }
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace pc

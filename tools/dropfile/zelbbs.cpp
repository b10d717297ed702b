// ZELBBS.CNF, and text in code page 437.
#include "dropfile.h"

namespace dropfile {

namespace {

// Code page 437 from 0x80: the character each byte stands for. Below 0x80
// a byte is the ASCII character of its value.
constexpr char32_t kUpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The next character of UTF-8 text at `i`, or -1 for bytes that are no UTF-8.
long nextCharacter(const std::string& s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int more = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
  if (more < 0) return -1;
  long c = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return -1;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  static constexpr long kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (c < kLeast[more] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return -1;
  return c;
}

std::string field(const std::string& text, size_t width, const char* what) {
  if (text.size() > width)
    throw Failure(std::string(what) + " '" + text + "' is longer than " + std::to_string(width) + " characters");
  return text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string toCp437(const std::string& utf8, const std::string& what) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    long c = nextCharacter(utf8, i);
    if (c < 0) throw Failure(what + " '" + utf8 + "' is not UTF-8 text");
    if (c < 0x80) {
      out.push_back(char(c));
      continue;
    }
    int found = -1;
    for (int k = 0; k < 128 && found < 0; ++k)
      if (kUpperHalf[k] == char32_t(c)) found = k;
    if (found < 0) throw Failure(what + " '" + utf8 + "' has a character that code page 437 does not have");
    out.push_back(char(0x80 + found));
  }
  return out;
}

std::string zelbbsRecord(const std::string& sysop, const std::string& extra, const std::string& users) {
  std::string record = field(sysop, kSysopWidth, "the sysop's name") + std::string(190, ' ') +
                       field(extra, kPathWidth, "the further path") + field(users, kPathWidth, "the users directory");
  return record;
}

}  // namespace dropfile

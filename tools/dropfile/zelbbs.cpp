// ZELBBS.CNF, and text in code page 437.
#include "dropfile.h"
#include "pc/cp437.h"

namespace dropfile {

namespace {

// The next character of UTF-8 text at `i`, or -1 for bytes that are no UTF-8.
long nextCharacter(const std::string& s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int more = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
  if (more < 0) return -1;
  // The mask narrows as the sequence grows: 0x1F, 0x0F, 0x07 for one, two or three following
  // bytes. 0xC3 0xA9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  long c = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return -1;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  // Indexed by the number of following bytes: the least character that needs that many. 0xE0 0x80
  // 0x80 decodes to 0, below 0x800, so such an overlong spelling is refused, as are surrogates.
  static constexpr long kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (c < kLeast[more] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return -1;
  return c;
}

std::string field(const std::string& text, size_t width, const char* what) {
  // Refused rather than cut short; the check also keeps the subtraction below from wrapping round.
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
    // ASCII goes through unchanged, control characters included, without a look at the table.
    if (c < 0x80) {
      out.push_back(char(c));
      continue;
    }
    int found = pc::cp437KeyFor(char32_t(c));
    if (found < 0) throw Failure(what + " '" + utf8 + "' has a character that code page 437 does not have");
    out.push_back(char(found));
  }
  return out;
}

std::string zelbbsRecord(const std::string& sysop, const std::string& extra, const std::string& users) {
  using namespace door::zelbbs;
  std::string record = field(sysop, kSysopWidth, "the sysop's name") +
                       std::string(kExtraAt - (kSysopAt + kSysopWidth), ' ') +
                       field(extra, kExtraWidth, "the further path") + field(users, kUsersWidth, "the users directory");
  // The fields are simply joined, so a changed constant that would shift the users directory or
  // the record's length stops the build here.
  static_assert(kExtraAt + kExtraWidth == kUsersAt && kUsersAt + kUsersWidth == kRecordSize);
  return record;
}

}  // namespace dropfile

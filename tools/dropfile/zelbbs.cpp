// ZELBBS.CNF, and text in code page 437.
#include "dropfile.h"
#include "pc/cp437.h"

namespace dropfile {

namespace {

// Pads with spaces on the right to exactly width bytes: a 5-byte name in a 16-byte field gets 11
// spaces. The length check must come first, since width - text.size() is unsigned and would wrap
// for a longer text.
std::string field(const std::string& text, size_t width, const char* what) {
  if (text.size() > width)
    throw Failure(std::string(what) + " '" + text + "' is longer than " + std::to_string(width) + " characters");
  return text + std::string(width - text.size(), ' ');
}

}  // namespace

// Each character becomes one byte, so the result's size() is its character count, which run()
// relies on when it checks the option widths.
std::string toCp437(const std::string& utf8, const std::string& what) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    size_t used = 0;
    int32_t c = pc::decodeUtf8(std::string_view(utf8).substr(i), &used);
    if (c < 0) throw Failure(what + " '" + utf8 + "' is not UTF-8 text");
    i += used;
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
  // The gap after the sysop's name is filled with spaces so that the further path starts at
  // kExtraAt.
  std::string record = field(sysop, kSysopWidth, "the sysop's name") +
                       std::string(kExtraAt - (kSysopAt + kSysopWidth), ' ') +
                       field(extra, kExtraWidth, "the further path") + field(users, kUsersWidth, "the users directory");
  static_assert(kExtraAt + kExtraWidth == kUsersAt && kUsersAt + kUsersWidth == kRecordSize);
  return record;
}

}  // namespace dropfile

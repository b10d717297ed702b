// The sysop's terminal's key sequences as BIOS key words.
#include <gtest/gtest.h>

#include "host/ncurses_console.h"
#include "pc/keyboard.h"

namespace {

std::vector<uint16_t> decode(const std::string& bytes) {
  host::KeyDecoder d;
  pc::Keyboard kb;
  d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
  d.expire(1000);
  d.deliver(kb);
  std::vector<uint16_t> words;
  while (!kb.empty()) words.push_back(kb.take());
  return words;
}

TEST(KeyDecoder, SequencesAsATable) {
  struct Case {
    std::string bytes;
    std::vector<uint16_t> words;
  } cases[] = {
      {"\x1b[15~", {pc::key::kF5}},
      {"\x1b[19~", {pc::key::kF8}},
      {"\x1b[21~", {pc::key::kF10}},
      {"\x1b[21;5~", {pc::key::kCtrlF10}},
      {"\x1bOP", {pc::key::kF1}},
      {"\x1b[[E", {pc::key::kF5}},  // the Linux console
      {"\x1b[H", {pc::key::kHome}},
      {"\x1b[1~", {pc::key::kHome}},
      {"\x1bOH", {pc::key::kHome}},
      {"\x1b[F", {pc::key::kEnd}},
      {"\x1b[4~", {pc::key::kEnd}},
      {"\x1b[6~", {pc::key::kPgDn}},
      {"\x1b[A", {pc::key::kUp}},
      {"\x1bOB", {pc::key::kDown}},
      {"\x1b", {pc::key::kEscape}},
      {"\r", {pc::key::kEnter}},
      {"\x7f", {pc::key::kBackspace}},
      {"\x03", {pc::key::kCtrlC}},
      {"ab", {0x1E61, 0x3062}},
      {"\xc3\xa9", {0x0082}},       // é is CP437 82h
      {"\xe2\x86\x91x", {0x2D78}},  // an arrow glyph is no Ctrl-X: no key
      {"\xc0\xafx", {0x2D78}},      // an overlong '/': no key
      {"\xc3x", {0x2D78}},          // a character cut off by a plain key
      {"\x1b[99~x", {0x2D78}},      // a sequence with no key, then x
      {"\x1bx", {pc::key::kEscape, 0x2D78}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.words) << c.bytes.substr(1);
}

TEST(KeyDecoder, KeysWaitForRoomInTheBiosBuffer) {
  host::KeyDecoder d;
  pc::Keyboard kb;
  std::string typed(40, 'k');
  d.feed(reinterpret_cast<const uint8_t*>(typed.data()), typed.size(), 0);
  d.deliver(kb);
  EXPECT_EQ(kb.size(), pc::Keyboard::kCapacity);
  size_t got = 0;
  while (got < 40) {
    while (!kb.empty()) {
      kb.take();
      ++got;
    }
    if (got < 40) d.deliver(kb);
  }
  EXPECT_EQ(got, 40u);
}

}  // namespace

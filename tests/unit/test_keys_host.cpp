// The sysop's terminal's key sequences as BIOS key words: the cases of
// tests/unit/data/keys.txt, and the keys' way into the BIOS buffer.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/ncurses_console.h"
#include "pc/keyboard.h"
#include "unit/cases.h"

namespace {

using yxtest::cases::Token;

// The keys keys.txt names, by the key table's names (pc/keys.h); any other
// word is written in four hex digits.
bool keyWord(const std::string& word, uint16_t* out) {
  for (const pc::key::Fact& k : pc::key::kTable) {
    if (word == k.name) {
      *out = k.word;
      return true;
    }
  }
  long value = 0;
  if (word.size() != 4 || !yxtest::cases::number("0x" + word, &value)) return false;
  *out = uint16_t(value);
  return true;
}

// A key word as keys.txt writes it, ^ before a key typed with Ctrl held.
std::string written(uint16_t word, bool ctrl) {
  std::string text;
  if (const pc::key::Fact* k = pc::key::find(word)) {
    text = k->name;
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", word);
    text = hex;
  }
  return (ctrl ? "^" : "") + text;
}

std::vector<std::string>* g_keys = nullptr;
// The trap of every scan code with Ctrl held: the key just seen had Ctrl.
void typedWithCtrl() { g_keys->back() = "^" + g_keys->back(); }

// Runs a case's input: bytes fed at the time of the last @N (from 0), each
// @N letting a pending Escape expire first. Returns the keys and the wait as
// the expected side writes them, after a last expiry a second later.
std::vector<std::string> run(const yxtest::cases::Case& c, bool* ok) {
  host::KeyDecoder d;
  int64_t now = 0;
  long at = 0;
  for (const Token& t : c.in) {
    if (t.kind == Token::Kind::Text) {
      d.feed(reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size(), now);
    } else if (t.kind == Token::Kind::Word && t.text.size() > 1 && t.text[0] == '@' &&
               yxtest::cases::number(t.text.substr(1), &at)) {
      now = at;
      d.expire(now);
    } else if (t.kind != Token::Kind::Cut) {
      ADD_FAILURE() << c.where << ": no input word " << t.text;
      *ok = false;
    }
  }
  std::vector<std::string> keys;
  int waits = d.expiresInMs(now);
  if (waits >= 0) keys.push_back("waits " + std::to_string(waits));
  d.expire(now + 1000);
  pc::Keyboard kb;
  for (int scan = 0; scan < 256; ++scan) kb.trap(pc::shift::kCtrl, uint8_t(scan), &typedWithCtrl);
  g_keys = &keys;
  auto seen = [&](uint16_t word) { keys.push_back(written(word, false)); };
  while (d.queued() > 0) {
    d.deliver(kb, seen);
    kb.clear();
  }
  g_keys = nullptr;
  return keys;
}

TEST(KeyDecoder, TheCasesOfKeysTxt) {
  for (const auto& c : yxtest::cases::read("keys.txt")) {
    bool ok = true;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.out.size(); ++i) {
      const Token& t = c.out[i];
      uint16_t word = 0;
      long n = 0;
      bool ctrl = t.kind == Token::Kind::Word && t.text[0] == '^';
      if (t.is("waits") && i + 1 < c.out.size() && yxtest::cases::number(c.out[i + 1].text, &n)) {
        expected.push_back("waits " + std::to_string(n));
        ++i;
      } else if (t.is("none")) {
      } else if (t.kind == Token::Kind::Word && keyWord(t.text.substr(ctrl ? 1 : 0), &word)) {
        expected.push_back(written(word, ctrl));
      } else {
        ADD_FAILURE() << c.where << ": no key " << t.text;
        ok = false;
      }
    }
    std::vector<std::string> got = run(c, &ok);
    if (ok) {
      EXPECT_EQ(got, expected) << c.where << "\n" << c.line;
    }
  }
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

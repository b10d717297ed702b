// The PC's keys as the BIOS gives them: key words (scan code x 256 + ASCII
// code), the shift states, and the table of the keys the sysop's keyboards
// deliver, with every name each part of the system knows a key by. One
// table for the door, the terminal's and the attach protocol's decoders,
// the sysop's log, the web console's page and the tests: a key is added or
// renamed here only. A fixed fact of the PC, so the door sees it too.
#pragma once
#include <cstdint>
#include <string_view>

namespace pc {

namespace shift {
constexpr uint8_t kRightShift = 0x01;
constexpr uint8_t kLeftShift = 0x02;
constexpr uint8_t kCtrl = 0x04;
constexpr uint8_t kAlt = 0x08;
}  // namespace shift

namespace key {

constexpr uint8_t scanOf(uint16_t word) { return uint8_t(word >> 8); }

// The function keys' scan codes are two runs: F1..F10 from 3Bh, and the
// same keys with Ctrl held from 5Eh. n is 1..10.
constexpr uint8_t kFirstF = 0x3B, kFirstCtrlF = 0x5E, kFKeys = 10;
constexpr uint16_t f(int n) { return uint16_t((kFirstF + n - 1) << 8); }
constexpr uint16_t ctrlF(int n) { return uint16_t((kFirstCtrlF + n - 1) << 8); }
// Which function key a word is (1..10), 0 for none.
constexpr int fNumber(uint16_t word) {
  int scan = scanOf(word);
  return (word & 0xFF) == 0 && scan >= kFirstF && scan < kFirstF + kFKeys ? scan - kFirstF + 1 : 0;
}
constexpr int ctrlFNumber(uint16_t word) {
  int scan = scanOf(word);
  return (word & 0xFF) == 0 && scan >= kFirstCtrlF && scan < kFirstCtrlF + kFKeys ? scan - kFirstCtrlF + 1 : 0;
}

constexpr uint16_t kEnter = 0x1C0D, kEscape = 0x011B, kBackspace = 0x0E08, kTab = 0x0F09;
constexpr uint16_t kF1 = f(1), kF2 = f(2), kF3 = f(3), kF4 = f(4), kF5 = f(5);
constexpr uint16_t kF6 = f(6), kF7 = f(7), kF8 = f(8), kF9 = f(9), kF10 = f(10);
constexpr uint16_t kCtrlF10 = ctrlF(10);
constexpr uint16_t kHome = 0x4700, kUp = 0x4800, kPgUp = 0x4900, kLeft = 0x4B00;
constexpr uint16_t kRight = 0x4D00, kEnd = 0x4F00, kDown = 0x5000, kPgDn = 0x5100;
constexpr uint16_t kInsert = 0x5200, kDelete = 0x5300;
constexpr uint16_t kCtrlC = 0x2E03;
// Scroll Lock puts no word in the buffer; with Ctrl held it is Break.
constexpr uint8_t kScrollLockScan = 0x46;

// What the door's GETKEY (and KEYREAD) gives for a key word: its ASCII code,
// or 256 + its scan code for a key that has none.
constexpr int16_t doorCode(uint16_t word) {
  return (word & 0xFF) != 0 ? int16_t(word & 0xFF) : int16_t(256 + scanOf(word));
}

// A key the sysop's keyboards deliver, by every name it goes by.
struct Fact {
  uint16_t word;
  std::string_view name;     // the PC's name of it ("PgDn"): the tests' files and the log's
  std::string_view browser;  // a browser's (KeyboardEvent.key: "PageDown"); empty for none
  std::string_view log;      // the sysop's log's words when the sysop presses it; empty: not logged
  int pad;                   // its place among the web console's buttons (1 first); 0: no button
  std::string_view label;    // the button's words
  std::string_view title;    // and what it does, shown over it; empty: nothing
};

inline constexpr Fact kTable[] = {
    {kEnter, "Enter", "Enter", "", 9, "Enter", ""},
    {kEscape, "Esc", "Escape", "", 2, "Esc", "end the chat"},
    {kBackspace, "Backspace", "Backspace", "", 0, "", ""},
    {kTab, "Tab", "Tab", "", 0, "", ""},
    {kF1, "F1", "F1", "", 0, "", ""},
    {kF2, "F2", "F2", "", 0, "", ""},
    {kF3, "F3", "F3", "", 0, "", ""},
    {kF4, "F4", "F4", "", 0, "", ""},
    {kF5, "F5", "F5", "F5 (shell)", 0, "", ""},
    {kF6, "F6", "F6", "", 0, "", ""},
    {kF7, "F7", "F7", "", 0, "", ""},
    {kF8, "F8", "F8", "F8 (throw the caller out)", 3, "F8 Throw out", "throw the caller out"},
    {kF9, "F9", "F9", "", 0, "", ""},
    {kF10, "F10", "F10", "F10 (chat)", 1, "F10 Chat", "chat with the caller"},
    {kCtrlF10, "Ctrl-F10", "", "Ctrl-F10", 0, "", ""},
    {kHome, "Home", "Home", "Home (status page)", 6, "Home", ""},
    {kUp, "Up", "ArrowUp", "Up (five minutes more)", 4, "\u2191 +5 min", "five minutes more"},
    {kPgUp, "PgUp", "PageUp", "", 0, "", ""},
    {kLeft, "Left", "ArrowLeft", "", 0, "", ""},
    {kRight, "Right", "ArrowRight", "", 0, "", ""},
    {kEnd, "End", "End", "End (status page)", 7, "End", ""},
    {kDown, "Down", "ArrowDown", "Down (five minutes less)", 5, "\u2193 \u22125 min", "five minutes less"},
    {kPgDn, "PgDn", "PageDown", "PgDn (status page)", 8, "PgDn", ""},
    {kInsert, "Insert", "Insert", "", 0, "", ""},
    {kDelete, "Delete", "Delete", "", 0, "", ""},
    {kCtrlC, "Ctrl-C", "", "", 0, "", ""},
};

// The table's entry for a key word, or nullptr.
constexpr const Fact* find(uint16_t word) {
  for (const Fact& k : kTable)
    if (k.word == word) return &k;
  return nullptr;
}

}  // namespace key

}  // namespace pc

/*
 * Turns ASCII characters into BIOS key words and queues them for the door, first in, first out,
 * unless a trap takes the key first.
 */
#include "pc/keyboard.h"

namespace pc {

namespace {
// Scan codes of the US keyboard for the printable ASCII characters.
uint8_t scanForAscii(uint8_t a) {
  static const char* rows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
  static const uint8_t starts[] = {0x02, 0x10, 0x1E, 0x2B};
  static const char* shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
  if (a == ' ') return 0x39;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; rows[r][i]; ++i) {
      // Position in the row is the offset from its first scan code: 'c' is index 3 of the last
      // row, 0x2B + 3 = 0x2E.
      if (rows[r][i] == char(a) || shifted[r][i] == char(a)) return uint8_t(starts[r] + i);
    }
  }
  return 0;
}
}  // namespace

uint16_t keyWordForAscii(uint8_t ascii) {
  switch (ascii) {
    case 0x0D: return key::kEnter;
    case 0x1B: return key::kEscape;
    case 0x08: return key::kBackspace;
    case 0x09: return key::kTab;
    default: break;
  }
  // Enter, Backspace and Tab also lie in 1 to 26, so the switch must catch them first. Ctrl-C (3)
  // gives 0x2E03.
  if (ascii >= 1 && ascii <= 26) {  // Ctrl-A .. Ctrl-Z carry their letter's scan code
    return uint16_t(scanForAscii(uint8_t('a' + ascii - 1)) << 8 | ascii);
  }
  return uint16_t(scanForAscii(ascii) << 8 | ascii);
}

bool Keyboard::press(uint16_t word, uint8_t shiftState) {
  uint8_t scan = uint8_t(word >> 8);
  // Traps come before the capacity check, so a trapped key works even with a full buffer; the
  // shift state must match exactly.
  for (const Trap& t : traps_) {
    if (t.shiftState == shiftState && t.scanCode == scan) {
      if (t.handler) t.handler();
      return false;
    }
  }
  if (buffer_.size() >= kCapacity) return false;  // the BIOS beeps and drops it
  buffer_.push_back(word);
  return true;
}

// The buffer must not be empty: check empty() first.
uint16_t Keyboard::take() {
  uint16_t w = buffer_.front();
  buffer_.pop_front();
  return w;
}

void Keyboard::trap(uint8_t shiftState, uint8_t scanCode, IsrHandler handler) {
  for (Trap& t : traps_) {
    // One trap per key and shift state; a null handler still swallows the key.
    if (t.shiftState == shiftState && t.scanCode == scanCode) {
      t.handler = handler;
      return;
    }
  }
  traps_.push_back(Trap{shiftState, scanCode, handler});
}

}  // namespace pc

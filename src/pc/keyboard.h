// The BIOS keyboard buffer: key words (pc/keys.h) with the shift state they
// were typed with, and traps that swallow chosen keys.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "pc/keys.h"
#include "pc/pc.h"

namespace pc {

// The key word of an ASCII character typed on the sysop's keyboard: its
// US-layout scan code with it, Ctrl and a letter that letter's scan code,
// since the door's break traps (Ctrl-C) match the scan code, not the ASCII.
uint16_t keyWordForAscii(uint8_t ascii);

class Keyboard {
 public:
  // The BIOS's ring of 16 words keeps one free to tell full from empty: a
  // sixteenth key is lost (the BIOS beeps).
  static constexpr size_t kCapacity = 15;
  // A key arrives. Returns false when a trap swallowed it or the buffer was full.
  bool press(uint16_t word, uint8_t shiftState = 0);
  bool empty() const { return buffer_.empty(); }
  uint16_t peek() const { return buffer_.front(); }
  uint16_t take();
  void clear() { buffer_.clear(); }
  void trap(uint8_t shiftState, uint8_t scanCode, IsrHandler handler);
  size_t size() const { return buffer_.size(); }

 private:
  struct Trap {
    uint8_t shiftState;
    uint8_t scanCode;
    IsrHandler handler;
  };
  std::deque<uint16_t> buffer_;
  std::vector<Trap> traps_;
};

}  // namespace pc

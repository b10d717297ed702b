// The BIOS keyboard buffer: key words (scan code x 256 + ASCII code) with the
// shift state they were typed with, and traps that swallow chosen keys.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "pc/pc.h"

namespace pc {

namespace shift {
constexpr uint8_t kRightShift = 0x01;
constexpr uint8_t kLeftShift = 0x02;
constexpr uint8_t kCtrl = 0x04;
constexpr uint8_t kAlt = 0x08;
}  // namespace shift

// BIOS key words of the keys that the sysop's terminal delivers.
namespace key {
constexpr uint16_t kEnter = 0x1C0D, kEscape = 0x011B, kBackspace = 0x0E08, kTab = 0x0F09;
constexpr uint16_t kF1 = 0x3B00, kF2 = 0x3C00, kF3 = 0x3D00, kF4 = 0x3E00, kF5 = 0x3F00;
constexpr uint16_t kF6 = 0x4000, kF7 = 0x4100, kF8 = 0x4200, kF9 = 0x4300, kF10 = 0x4400;
constexpr uint16_t kCtrlF10 = 0x6700;
constexpr uint16_t kHome = 0x4700, kUp = 0x4800, kPgUp = 0x4900, kLeft = 0x4B00;
constexpr uint16_t kRight = 0x4D00, kEnd = 0x4F00, kDown = 0x5000, kPgDn = 0x5100;
constexpr uint16_t kInsert = 0x5200, kDelete = 0x5300;
constexpr uint16_t kCtrlC = 0x2E03;
}  // namespace key

// The key word that an ASCII character typed on the sysop's keyboard gives.
uint16_t keyWordForAscii(uint8_t ascii);

class Keyboard {
 public:
  static constexpr size_t kCapacity = 15;  // the BIOS buffer holds 15 keys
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

// The master 8259 interrupt controller: mask register at port 21h,
// end-of-interrupt at port 20h, vector = IRQ + 8.
#pragma once
#include <cstdint>

#include "pc/uart_registers.h"  // its ports: pc::pic

namespace pc {

class Pic8259 {
 public:
  uint8_t read(uint16_t port) const;
  void write(uint16_t port, uint8_t value);
  // The IRQ that would be delivered now for these request lines, or -1.
  int nextIrq(uint8_t requests) const;
  void acknowledge(int irq) { inService_ |= uint8_t(1u << irq); }
  uint8_t mask() const { return mask_; }

 private:
  uint8_t mask_ = 0xB8;  // as the BIOS leaves it: IRQ 3, 4, 5 and 7 masked
  uint8_t inService_ = 0;
};

}  // namespace pc

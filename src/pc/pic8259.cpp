#include "pc/pic8259.h"

namespace pc {

uint8_t Pic8259::read(uint16_t port) const { return port == pic::kMaskPort ? mask_ : inService_; }

void Pic8259::write(uint16_t port, uint8_t value) {
  if (port == pic::kMaskPort) {
    mask_ = value;
    return;
  }
  if (value == pic::kNonSpecificEoi) {
    for (int irq = 0; irq < 8; ++irq) {  // the highest-priority IRQ in service
      if (inService_ & (1u << irq)) {
        inService_ &= uint8_t(~(1u << irq));
        break;
      }
    }
  }
}

int Pic8259::nextIrq(uint8_t requests) const {
  for (int irq = 0; irq < 8; ++irq) {
    uint8_t bit = uint8_t(1u << irq);
    if (inService_ & bit) return -1;  // an equal or higher priority is being served
    if ((requests & bit) && !(mask_ & bit)) return irq;
  }
  return -1;
}

}  // namespace pc

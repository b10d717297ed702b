#include "pc/uart16550.h"

namespace pc {

using namespace uart;

void Uart16550::receive(uint8_t byte) {
  if (!receiveRoom()) return;
  // With head_ 14 and count_ 3 the byte goes to slot 17 % 16 = 1.
  fifo_[(head_ + count_) % fifo_.size()] = byte;
  ++count_;
}

// Every register but line status (read() answers it), and modem status
// when the line's cached modem status has not both up.
uint8_t Uart16550::readRegister(uint8_t offset) {
  bool dlab = lcr_ & kLcrDlab;
  switch (offset) {
    case kData: {
      if (dlab) return dll_;
      if (count_ == 0) return 0;
      uint8_t b = fifo_[head_];
      head_ = (head_ + 1) % fifo_.size();
      --count_;
      return b;
    }
    case kInterruptEnable: return dlab ? dlm_ : ier_;
    case kInterruptId: {
      uint8_t fifoBits = (fcr_ & kFcrEnable) ? 0xC0 : 0x00;
      return uint8_t(fifoBits | (interruptPending() ? 0x04 : 0x01));
    }
    case kLineControl: return lcr_;
    case kModemControl: return mcr_;
    case kModemStatus: {
      return uint8_t(kMsrDsr | (line_.modemLines() & uart::kMsrCtsAndDcd));
    }
    default: return scratch_;
  }
}

void Uart16550::write(uint8_t offset, uint8_t value) {
  bool dlab = lcr_ & kLcrDlab;
  switch (offset & 7) {
    case kData:
      if (dlab) dll_ = value;
      else line_.send(value);
      break;
    case kInterruptEnable:
      if (dlab) dlm_ = value;
      else ier_ = value & 0x0F;
      break;
    case kFifoControl:
      if (value & kFcrClearReceive) clearReceive();
      // Toggling the enable bit moves capacity() between 1 and 16, so held bytes are dropped.
      if ((value & kFcrEnable) != (fcr_ & kFcrEnable)) clearReceive();
      fcr_ = value & 0xC9;
      break;
    case kLineControl: {
      bool leavingDlab = (lcr_ & kLcrDlab) && !(value & kLcrDlab);
      lcr_ = value;
      // Set only as DLAB drops, so a half-written divisor is not used: 12 gives 115200 / 12 =
      // 9600. Zero would divide by zero.
      if (leavingDlab && divisor() != 0) line_.setRate(kClockRate / divisor());
      break;
    }
    case kModemControl: mcr_ = value & 0x1F; break;
    case kLineStatus:
    case kModemStatus: break;  // read-only here
    default: scratch_ = value; break;
  }
}

}  // namespace pc

// A 16550-compatible UART: the registers at base+0 to base+7 with the divisor
// latch, a 16-byte receive FIFO, line and modem status, interrupt enable and
// modem control with OUT2 gating the interrupt. The line is plugged in.
#pragma once
#include <array>
#include <cstdint>

#include "pc/devices.h"
#include "pc/uart_registers.h"

namespace pc {

class Uart16550 {
 public:
  explicit Uart16550(SerialLine& line) : line_(line) {}
  uint8_t read(uint8_t offset) {
    // The two looks before every byte sent, taken first: line status, and
    // modem status while the line has both CTS and DCD up.
    offset &= 7;
    if (offset == uart::kLineStatus)
      return uint8_t((count_ > 0 ? uart::kLsrDataReady : 0) | uart::kLsrThrEmpty | uart::kLsrTxEmpty);
    if (offset == uart::kModemStatus && (line_.cachedModemStatus() & uart::kMsrCtsAndDcd) == uart::kMsrCtsAndDcd)
      return uint8_t(uart::kMsrDsr | uart::kMsrCtsAndDcd);
    return readRegister(offset);
  }
  void write(uint8_t offset, uint8_t value);

  // The interrupt line: received data waiting, enabled, and gated by OUT2.
  bool interruptPending() const { return (ier_ & uart::kIerReceived) && count_ > 0 && (mcr_ & uart::kMcrOut2); }
  bool receiveRoom() const { return count_ < capacity(); }
  bool holdsReceived() const { return count_ > 0; }
  size_t receivedCount() const { return count_; }
  void receive(uint8_t byte);
  void clearReceive() {
    count_ = 0;
    head_ = 0;
  }
  uint8_t interruptEnable() const { return ier_; }
  uint8_t modemControl() const { return mcr_; }
  uint8_t lineControl() const { return lcr_; }
  uint16_t divisor() const { return uint16_t(dlm_ << 8 | dll_); }
  SerialLine& line() { return line_; }
  // The machine's short way of the line status and modem status reads and
  // of a byte sent (pc.h), for the UART at `base`: the data port while DLAB
  // is off, the modem status while the line's cached CTS and DCD are both
  // up (what read() answers then without asking the line), and the same
  // FIFO count read() looks at.
  void lendTo(detail::ShortWay& way, uint16_t base) {
    using detail::ShortWay;
    way.dataPort = (lcr_ & uart::kLcrDlab) ? ShortWay::kNoPort : uint32_t(base + uart::kData);
    way.lineStatusPort = uint32_t(base + uart::kLineStatus);
    way.modemStatusPort = (line_.cachedModemStatus() & uart::kMsrCtsAndDcd) == uart::kMsrCtsAndDcd
                              ? uint32_t(base + uart::kModemStatus)
                              : ShortWay::kNoPort;
    way.received = &count_;
    line_.lendTo(way);
  }

 private:
  uint8_t readRegister(uint8_t offset);
  size_t capacity() const { return (fcr_ & uart::kFcrEnable) ? fifo_.size() : 1; }
  SerialLine& line_;
  std::array<uint8_t, 16> fifo_{};
  size_t head_ = 0, count_ = 0;
  uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, fcr_ = 0, scratch_ = 0, dll_ = 0, dlm_ = 0;
};

}  // namespace pc

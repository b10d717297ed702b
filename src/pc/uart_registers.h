// The PC's serial hardware as a driver's documentation gives it: the two
// ports' addresses and interrupt lines, the 16550's registers and their bits,
// the rates its divisor latch is set for, and the master 8259 the ports'
// interrupts pass through. One statement of these facts for everything that
// needs them: the stand-in's UART, 8259 and sockets, the door's driver, the
// lines' published modem status, the drop-file adapter's rates.
#pragma once
#include <array>
#include <cstdint>

namespace pc {

// COM1 and COM2: base address and IRQ.
struct SerialPort {
  uint16_t base;
  int irq;
};
inline constexpr std::array<SerialPort, 2> kComPorts{{{0x3F8, 4}, {0x2F8, 3}}};

namespace uart {
// Register offsets from the base address.
constexpr uint8_t kData = 0, kInterruptEnable = 1, kInterruptId = 2, kFifoControl = 2;
constexpr uint8_t kLineControl = 3, kModemControl = 4, kLineStatus = 5, kModemStatus = 6;
constexpr uint8_t kScratch = 7;
// Bits.
constexpr uint8_t kIerReceived = 0x01;
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08;
constexpr uint8_t kLsrDataReady = 0x01, kLsrThrEmpty = 0x20, kLsrTxEmpty = 0x40;
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrDcd = 0x80;
constexpr uint8_t kMsrCtsAndDcd = kMsrCts | kMsrDcd;  // a line a byte may be sent on
constexpr uint8_t kFcrEnable = 0x01, kFcrClearReceive = 0x02;
constexpr uint32_t kClockRate = 115200;  // 1.8432 MHz / 16: the divisor is kClockRate / rate
// The rates the door's driver sets, 300 to 38400 bit/s.
inline constexpr std::array<uint16_t, 7> kRates{300, 1200, 2400, 4800, 9600, 19200, 38400};
}  // namespace uart

namespace pic {
// The master 8259: its command and mask ports, the end of an interrupt,
// and the vector of IRQ 0 (vector = IRQ + 8).
constexpr uint16_t kCommandPort = 0x20;
constexpr uint16_t kMaskPort = 0x21;
constexpr uint8_t kNonSpecificEoi = 0x20;
constexpr uint8_t kVectorBase = 8;
}  // namespace pic

}  // namespace pc

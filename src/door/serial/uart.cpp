#include "door/serial/uart.h"

#include "door/core/door.h"
#include "door/term/term.h"
#include "pc/uart_registers.h"

namespace serial {

DriverState drv;

namespace {

// The registers and bits (pc/uart_registers.h), and the values the driver writes.
using namespace pc::uart;
constexpr uint8_t kFifoOnTrigger14 = 0xC1;
constexpr uint8_t kDtrRtsOut2 = kMcrDtr | kMcrRts | kMcrOut2;
constexpr uint8_t kEvenParity = 0x18;
// The most bytes one interrupt takes: a FIFO's worth. A UART that keeps
// reporting data cannot hold the machine inside the handler.
constexpr int kBytesPerInterrupt = 16;

// The divisor latch's value for a rate of the driver's table, or 0 for a
// rate not in it (57600 and up among them).
uint16_t divisorFor(uint16_t rate) {
  for (uint16_t r : kRates)
    if (r == rate) return uint16_t(kClockRate / r);
  return 0;
}

bool uartPresent(uint16_t base) {
  uint8_t a = pc::inp(uint16_t(base + kData));
  uint8_t b = pc::inp(uint16_t(base + kLineStatus));
  uint8_t c = pc::inp(uint16_t(base + kLineControl));
  return !(a == 0xFF && b == 0xFF && c == 0xFF);
}

uint16_t advance(uint16_t pos) {
  ++pos;
  return pos == drv.ringEnd ? drv.ringStart : pos;
}

// The wait for CTS, once a look has found it down. The carrier is tested
// again inside it, so a line that goes away ends the door instead of
// leaving it waiting; and a caller who holds the output back does not hold
// the sysop's keys or the limits (term::whileSendWaits).
[[gnu::noinline]] void waitForCts() {
  for (bool first = true;; first = false) {
    CARRIERCHECK();
    if (!term::whileSendWaits(first)) return;
    if (pc::inp(drv.modemStatusReg) & kMsrCts) return;
  }
}

// Waits for CTS and an empty transmit register. Every byte sent comes this
// way, so the common case (CTS up, the register empty) is the two looks
// inline in the send loop.
[[gnu::always_inline]] inline void waitToSend() {
  if (!(pc::inp(drv.modemStatusReg) & kMsrCts)) waitForCts();
  while (!(pc::inp(drv.lineStatusReg) & kLsrThrEmpty)) CARRIERCHECK();
}

}  // namespace

void receiveHandler() {
  pc::disableInterrupts();
  for (int taken = 0; taken < kBytesPerInterrupt && (pc::inp(drv.lineStatusReg) & kLsrDataReady); ++taken) {
    uint8_t b = pc::inp(drv.dataReg);
    drv.ringBuffer[drv.writePos] = b;
    drv.writePos = advance(drv.writePos);
    if (drv.writePos == drv.readPos) drv.readPos = advance(drv.readPos);  // full: the oldest goes
  }
  pc::enableInterrupts();
  pc::outp(pc::pic::kCommandPort, pc::pic::kNonSpecificEoi);
}

int16_t COMOPEN(int16_t portIndex, uint16_t rate, int16_t irq, int16_t base) {
  drv.portIndex = portIndex;
  drv.rate = rate;
  drv.ringStart = 0;
  drv.ringEnd = kRingSize;
  drv.readPos = drv.ringStart;
  drv.writePos = drv.ringStart;

  uint16_t basePort;
  int useIrq;
  if (portIndex == 0 || portIndex == 1) {
    basePort = pc::kComPorts[size_t(portIndex)].base;
    useIrq = pc::kComPorts[size_t(portIndex)].irq;
  } else if (portIndex == 2 || portIndex == 3) {
    if (irq < 2 || irq > 7) return 1;
    basePort = uint16_t(base);
    useIrq = irq;
  } else {
    return 1;
  }
  if (!uartPresent(basePort)) return 1;

  drv.basePort = basePort;
  drv.dataReg = uint16_t(basePort + kData);
  drv.interruptEnableReg = uint16_t(basePort + kInterruptEnable);
  drv.fifoControlReg = uint16_t(basePort + kFifoControl);
  drv.lineControlReg = uint16_t(basePort + kLineControl);
  drv.modemControlReg = uint16_t(basePort + kModemControl);
  drv.lineStatusReg = uint16_t(basePort + kLineStatus);
  drv.modemStatusReg = uint16_t(basePort + kModemStatus);
  drv.vectorNumber = uint8_t(useIrq + pc::pic::kVectorBase);
  drv.picDisableBit = uint8_t(1u << useIrq);
  drv.picEnableMask = uint8_t(~drv.picDisableBit);

  pc::Regs r;
  r.setAh(pc::dosfn::kGetVector);
  r.setAl(drv.vectorNumber);
  pc::intr(pc::kDosInterrupt, r);
  drv.savedVector = r.handler;

  r = pc::Regs{};
  r.setAh(pc::dosfn::kSetVector);
  r.setAl(drv.vectorNumber);
  r.handler = &receiveHandler;
  pc::intr(pc::kDosInterrupt, r);

  pc::outp(drv.fifoControlReg, kFifoOnTrigger14);
  pc::outp(drv.modemControlReg, kDtrRtsOut2);
  pc::outp(drv.interruptEnableReg, kIerReceived);
  pc::outp(pc::pic::kMaskPort, uint8_t(pc::inp(pc::pic::kMaskPort) & drv.picEnableMask));
  ++drv.portOpen;
  return 0;
}

int16_t COMSETUP(int16_t parityFlag, int16_t dataBitCount) {
  int8_t parity = int8_t(parityFlag & 0xFF);
  int8_t bits = int8_t(dataBitCount & 0xFF);
  if (drv.portIndex < 0 || drv.portIndex > 4 || parity > 1 || bits > 8 || bits < 5) return 2;
  if (!uartPresent(drv.basePort)) return 1;
  uint8_t format = uint8_t(bits - 5);
  if (parity != 0) format |= kEvenParity;
  const uint16_t divisor = divisorFor(drv.rate);
  if (divisor == 0) return 2;
  // While the divisor latch is selected, the data and interrupt-enable
  // addresses are the latch: no receive interrupt may be taken then.
  pc::disableInterrupts();
  pc::outp(drv.lineControlReg, kLcrDlab);
  pc::outp(drv.dataReg, uint8_t(divisor & 0xFF));
  pc::outp(drv.interruptEnableReg, uint8_t(divisor >> 8));
  pc::outp(drv.lineControlReg, format);
  pc::enableInterrupts();
  return 0;
}

void COMCLOSE() {
  if (drv.portOpen == 0) return;
  pc::outp(drv.interruptEnableReg, 0x00);
  pc::outp(drv.fifoControlReg, 0x00);
  pc::outp(pc::pic::kMaskPort, uint8_t(pc::inp(pc::pic::kMaskPort) | drv.picDisableBit));
  pc::Regs r;
  r.setAh(pc::dosfn::kSetVector);
  r.setAl(drv.vectorNumber);
  r.handler = drv.savedVector;
  pc::intr(pc::kDosInterrupt, r);
  drv.portOpen = 0;
}

void COMPUTCHAR(int16_t ch) {
  if (drv.portOpen == 0) return;
  CARRIERCHECK();
  waitToSend();
  pc::outp(drv.dataReg, uint8_t(ch & 0xFF));
}

void COMPUTSTR(const std::string& text) {
  if (drv.portOpen == 0) return;
  CARRIERCHECK();
  for (unsigned char b : text) {
    waitToSend();
    pc::outp(drv.dataReg, b);
  }
}

int16_t COMGETCHAR() {
  if (drv.portOpen == 0) return -1;
  CARRIERCHECK();
  // The take runs with interrupts off, so an overflowing handler cannot
  // move readPos in the middle of it.
  pc::disableInterrupts();
  if (drv.readPos == drv.writePos) {
    pc::enableInterrupts();
    return -1;
  }
  uint8_t b = drv.ringBuffer[drv.readPos];
  drv.readPos = advance(drv.readPos);
  pc::enableInterrupts();
  return b;
}

int16_t COMEMPTY() { return drv.readPos == drv.writePos ? 1 : 0; }

int16_t INPUTWAITING() {
  pc::Regs r;
  r.setAh(pc::kbd::kPeekKey);
  pc::intr(pc::kKeyboardInterrupt, r);
  if (!r.zero()) return r.al();
  if (drv.readPos == drv.writePos) return 0;
  return drv.ringBuffer[drv.readPos];
}

void CARRIERCHECK() {
  if (!(pc::inp(drv.modemStatusReg) & kMsrDcd)) door::LOSTCARRIER();
}

}  // namespace serial

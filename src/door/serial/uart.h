// The UART driver: one 8250/16450/16550-family UART on the first 8259,
// received bytes by interrupt into a 1200-byte ring, sending by polling with
// CTS, and the carrier test on every send and take.
#pragma once
#include <cstdint>
#include <string>

#include "pc/pc.h"

namespace serial {

constexpr uint16_t kRingSize = 1200;

struct DriverState {
  int16_t portIndex = 0;
  uint16_t rate = 0;
  uint8_t portOpen = 0;
  uint16_t basePort = 0;
  uint16_t dataReg = 0, interruptEnableReg = 0, fifoControlReg = 0, lineControlReg = 0;
  uint16_t modemControlReg = 0, lineStatusReg = 0, modemStatusReg = 0;
  uint8_t vectorNumber = 0;
  uint8_t picEnableMask = 0;
  uint8_t picDisableBit = 0;
  pc::IsrHandler savedVector = nullptr;
  uint8_t ringBuffer[kRingSize] = {};
  // Positions in the ring: indices from ringStart (0) to ringEnd (1200).
  uint16_t ringStart = 0, ringEnd = 0;
  uint16_t writePos = 0;
  uint16_t readPos = 0;
};

extern DriverState drv;

int16_t COMOPEN(int16_t portIndex, uint16_t rate, int16_t irq, int16_t base);
int16_t COMSETUP(int16_t parityFlag, int16_t dataBitCount);
void COMCLOSE();
void COMPUTCHAR(int16_t ch);
void COMPUTSTR(const std::string& text);
int16_t COMGETCHAR();
int16_t COMEMPTY();
int16_t INPUTWAITING();
void CARRIERCHECK();

// The receive interrupt handler (installed on the port's vector).
void receiveHandler();

}  // namespace serial

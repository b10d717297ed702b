// The UART driver on the 16550 and 8259 models.
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "unit/support.h"

namespace yxtest {
namespace {

using namespace serial;

class Driver : public DoorTest {
 protected:
  Driver() {
    m.attachLine(0, &line);
    // A call with time left: a send that waits keeps the limits going.
    door::DOORINFO.minutesAllowed = 60;
    door::DOORINFO.startTime = door::GETTIME();
  }
  // The caller's bytes arrive and the door's next platform call takes them in.
  void arrive(const std::string& bytes) {
    line.callerTypes(bytes);
    while (!line.incoming.empty()) pc::inp(0x21);
  }
  std::string drain() {
    std::string s;
    for (int16_t c; (c = COMGETCHAR()) >= 0;) s.push_back(char(c));
    return s;
  }
};

TEST_F(Driver, SetupWritesTheDivisorAndFormatInOrder) {
  struct Case {
    uint16_t rate;
    uint8_t low, high;
  } cases[] = {{19200, 0x06, 0x00}, {300, 0x80, 0x01}, {38400, 0x03, 0x00}, {2400, 0x30, 0x00}};
  for (const Case& c : cases) {
    ASSERT_EQ(COMOPEN(0, c.rate, 0, 0), 0);
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    substitutes.portWrites = &writes;
    ASSERT_EQ(COMSETUP(0, 8), 0);
    substitutes.portWrites = nullptr;
    std::vector<std::pair<uint16_t, uint8_t>> expected{{0x3FB, 0x80}, {0x3F8, c.low}, {0x3F9, c.high}, {0x3FB, 0x03}};
    EXPECT_EQ(writes, expected) << c.rate;
    EXPECT_EQ(line.rate, c.rate);
    COMCLOSE();
  }
}

TEST_F(Driver, LineFormatsAndRefusedArguments) {
  ASSERT_EQ(COMOPEN(0, 2400, 0, 0), 0);
  EXPECT_EQ(COMSETUP(1, 7), 0);
  EXPECT_EQ(m.uart(0)->lineControl(), 0x1A);
  EXPECT_EQ(COMSETUP(0, 4), 2);  // fewer than 5 data bits
  EXPECT_EQ(COMSETUP(2, 8), 2);
  EXPECT_EQ(COMSETUP(0, 9), 2);
  COMCLOSE();
  ASSERT_EQ(COMOPEN(0, 57600, 0, 0), 0);
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  substitutes.portWrites = &writes;
  EXPECT_EQ(COMSETUP(0, 8), 2);  // not in the rate table
  EXPECT_TRUE(writes.empty());
  substitutes.portWrites = nullptr;
}

TEST_F(Driver, OpenRefusalsChangeNothing) {
  struct Case {
    int16_t port, irq, base;
  } cases[] = {{4, 4, 0x3E8}, {2, 0, 0}, {3, 8, 0x2E8}, {-1, 4, 0}, {2, 5, 0x2E8}};  // the last: no UART there
  for (const Case& c : cases) {
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    substitutes.portWrites = &writes;
    EXPECT_EQ(COMOPEN(c.port, 2400, c.irq, c.base), 1) << c.port;
    substitutes.portWrites = nullptr;
    EXPECT_TRUE(writes.empty()) << c.port;
    EXPECT_EQ(drv.portOpen, 0);
    EXPECT_EQ(m.pic.mask(), 0xB8);
  }
  m.attachLine(0, nullptr);
  EXPECT_EQ(COMOPEN(0, 2400, 0, 0), 1);  // an empty socket reads FFh
}

TEST_F(Driver, OpenInstallsTheHandlerAndCloseGivesItBack) {
  pc::IsrHandler before = m.vectors[0x0C];
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  EXPECT_EQ(m.vectors[0x0C], &receiveHandler);
  EXPECT_EQ(m.pic.mask() & 0x10, 0);
  EXPECT_EQ(m.uart(0)->modemControl(), 0x0B);
  COMCLOSE();
  EXPECT_EQ(m.vectors[0x0C], before);
  EXPECT_EQ(m.pic.mask() & 0x10, 0x10);
  EXPECT_EQ(m.uart(0)->interruptEnable(), 0);
  EXPECT_EQ(m.uart(0)->modemControl(), 0x0B) << "DTR stays up for the board";
  COMCLOSE();  // twice is harmless
  EXPECT_EQ(m.vectors[0x0C], before);
}

TEST_F(Driver, RingKeepsTheLast1199BytesOldestFirst) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  std::string sent;
  for (int i = 0; i < 1200; ++i) sent.push_back(char(i % 251));
  arrive(sent);
  EXPECT_EQ(drain(), sent.substr(1));
}

TEST_F(Driver, ReadingAcrossTheRingsEnd) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  arrive(std::string(1100, 'a'));
  EXPECT_EQ(drain(), std::string(1100, 'a'));
  ASSERT_EQ(drv.readPos, 1100);
  arrive(
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(drv.writePos, 8) << "108 bytes from 1100 wrap past 1199 to 8";
  EXPECT_EQ(drv.readPos, 1100);
  EXPECT_EQ(
      drain(),
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(COMEMPTY(), 1);
  EXPECT_EQ(drv.readPos, 8);
}

TEST_F(Driver, TakeFromAnEmptyRingAndFromAPortNeverOpened) {
  EXPECT_EQ(COMGETCHAR(), -1);  // never opened: no hardware touched
  EXPECT_EQ(COMEMPTY(), 1);
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  EXPECT_EQ(COMGETCHAR(), -1);
  line.dcd = false;
  int calls = 0;
  auto r = run([&] {
    ++calls;
    COMGETCHAR();  // the carrier test comes first
    ADD_FAILURE() << "returned";
  });
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  EXPECT_NE(viewportText().find("Lost Carrier!"), std::string::npos);
}

TEST_F(Driver, EmptySendOnADroppedCarrierEndsTheDoor) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  line.dcd = false;
  run([] { COMPUTSTR(""); });
  EXPECT_NE(viewportText().find("Lost Carrier!"), std::string::npos);
  EXPECT_EQ(line.sent, "");
  EXPECT_EQ(drv.portOpen, 0) << "the port is released";
}

TEST_F(Driver, SendWaitsForCtsAndGivesUpWhenTheCarrierGoes) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  int reads = 0;
  line.cts = false;
  line.onModemRead = [&] {
    if (++reads == 50) line.cts = true;  // the modem takes more after a while
  };
  COMPUTCHAR('A');
  EXPECT_EQ(line.take(), "A");
  EXPECT_GE(reads, 50);
  // A modem that never grants CTS again and hangs up: the door ends.
  reads = 0;
  line.cts = false;
  line.onModemRead = [&] {
    if (++reads == 20) line.dcd = false;
  };
  auto r = run([] { COMPUTSTR("B"); });
  EXPECT_EQ(r.ending, pc::Ending::Ended);
  EXPECT_EQ(line.sent, "");
  EXPECT_NE(viewportText().find("Lost Carrier!"), std::string::npos);
}

// A caller who takes nothing holds the door's output back; the sysop's keys
// and the limits end the call all the same, and the words of the way out
// are not held back behind the text that waits.
TEST_F(Driver, AWaitForCtsStillEndsTheCallBySysopOrLimit) {
  struct Case {
    const char* what;
    uint16_t key;
    int minutes;
    const char* shown;
  } cases[] = {{"F8", pc::key::kF8, 60, "Returning You To The BBS"},
               {"time limit", 0, 2, "Your Time Has Expired!"},
               {"idle limit", 0, 60, "No Response In 4 Minutes!"}};
  door::core.expiredText = "Your Time Has Expired!";
  for (const Case& c : cases) {
    ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
    door::DOORINFO.minutesAllowed = int16_t(c.minutes);
    door::DOORINFO.minutesAdjust = 0;
    door::DOORINFO.startTime = door::GETTIME();
    door::core.warnState = 0;
    line.cts = false;
    line.take();
    int32_t began = door::GETTIME();
    if (c.key) later([&] { keys({c.key}); });
    auto r = run([] { COMPUTSTR("held back"); });
    EXPECT_EQ(r.ending, pc::Ending::Ended) << c.what;
    EXPECT_NE(viewportText().find(c.shown), std::string::npos) << c.what;
    EXPECT_NE(line.sent.find(c.shown), std::string::npos) << c.what << ": the exit's words go out";
    EXPECT_EQ(line.sent.find("held back"), std::string::npos) << c.what;
    int32_t waited = door::secondsBetween(door::GETTIME(), began);
    if (c.key) EXPECT_LT(waited, 10) << "F8 acts at once";
    else EXPECT_LE(waited, c.minutes * 60 + 10) << c.what;
    EXPECT_EQ(drv.portOpen, 0) << c.what;
  }
}

TEST_F(Driver, TheTimeKeysActWhileTheOutputWaits) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  line.cts = false;
  keys({pc::key::kUp, pc::key::kUp, pc::keyWordForAscii('z')});
  later([&] { line.cts = true; });
  COMPUTSTR("A");
  EXPECT_EQ(line.take(), "A");
  EXPECT_EQ(door::DOORINFO.minutesAdjust, 10);
  EXPECT_EQ(m.keyboard.size(), 1u) << "a key that is not the sysop's waits for a prompt";
}

TEST_F(Driver, InputWaitingLooksAtKeysFirst) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  arrive("x");
  EXPECT_EQ(INPUTWAITING(), 'x');
  keys({pc::key::kF5});
  EXPECT_EQ(INPUTWAITING(), 0) << "a waiting function key reads as no input";
  m.keyboard.clear();
  keys({pc::keyWordForAscii('k')});
  EXPECT_EQ(INPUTWAITING(), 'k');
  EXPECT_EQ(m.keyboard.size(), 1u);
  EXPECT_EQ(COMGETCHAR(), 'x');
  arrive(std::string(1, '\0'));
  m.keyboard.clear();
  EXPECT_EQ(INPUTWAITING(), 0) << "a received NUL";
}

TEST_F(Driver, ReceivingNeedsOut2TheMaskAndTheInterruptFlag) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  pc::outp(0x3FC, 0x03);  // OUT2 off: no interrupt reaches the 8259
  arrive("a");
  EXPECT_EQ(COMEMPTY(), 1);
  pc::outp(0x3FC, 0x0B);
  EXPECT_EQ(COMEMPTY(), 0);
  EXPECT_EQ(COMGETCHAR(), 'a');
  pc::outp(0x21, uint8_t(m.pic.mask() | 0x10));
  arrive("b");
  EXPECT_EQ(COMEMPTY(), 1);
  pc::disableInterrupts();
  pc::outp(0x21, uint8_t(m.pic.mask() & ~0x10));
  EXPECT_EQ(COMEMPTY(), 1);
  pc::enableInterrupts();
  EXPECT_EQ(COMGETCHAR(), 'b');
}

TEST_F(Driver, SendsEveryByteOfAString) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  COMPUTSTR(all);
  EXPECT_EQ(line.take(), all);
}

// A fast typist or an auto-login script: bytes wait on the line before the
// port is opened. Set-up programs the rate with no interrupt taken while the
// latch is selected, and every byte after the presence test's read arrives.
TEST_F(Driver, TypeAheadWaitingAtOpenArrivesWhole) {
  std::string typed;
  for (int i = 0; i < 200; ++i) typed.push_back(char('!' + i % 90));
  line.callerTypes(typed);
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  ASSERT_EQ(COMSETUP(0, 8), 0);
  EXPECT_EQ(m.uart(0)->divisor(), 6);
  EXPECT_EQ(m.uart(0)->lineControl(), 0x03);
  while (!line.incoming.empty()) pc::inp(0x21);
  pc::inp(0x21);
  // The presence test reads the data register once: that byte is gone, as
  // on a PC; the rest come in order.
  EXPECT_EQ(drain(), typed.substr(1));
}

// A UART that keeps reporting data (here: the latch selected with
// interrupts on) cannot hold the machine: each interrupt takes at most a
// FIFO's worth and the door's next platform call goes on.
TEST_F(Driver, AUartThatKeepsReportingDataCannotHoldTheHandler) {
  ASSERT_EQ(COMOPEN(0, 19200, 0, 0), 0);
  ASSERT_EQ(COMSETUP(0, 8), 0);
  line.callerTypes("x");
  pc::inp(0x21);
  ASSERT_EQ(drv.writePos, 1);
  pc::outp(0x3FB, 0x83);  // latch selected: the data register reads the divisor
  uint16_t before = drv.writePos;
  line.callerTypes("yz");
  pc::inp(0x21);
  pc::inp(0x21);
  EXPECT_EQ(drv.writePos, before + 2 * 16);
  EXPECT_EQ(drv.ringBuffer[before], 6);  // the divisor's low byte
  pc::outp(0x3FB, 0x03);
}

}  // namespace
}  // namespace yxtest

// The host's line: the telnet codec and a descriptor line against a caller
// holding the other end of a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host/fd_line.h"
#include "host/telnet_codec.h"
#include "pc/uart16550.h"

namespace {

using Bytes = std::string;

struct Decoded {
  Bytes data, replies;
};

Decoded decodeInPieces(const std::vector<Bytes>& pieces) {
  auto codec = host::makeTelnetCodec();
  Decoded d;
  for (const Bytes& p : pieces) codec->decode(reinterpret_cast<const uint8_t*>(p.data()), p.size(), d.data, d.replies);
  return d;
}

const Bytes kIac = "\xff";
const Bytes kSb = "\xfa", kSe = "\xf0", kDo = "\xfd";

TEST(TelnetCodec, WhatTheCallerSendsAsATable) {
  struct Case {
    const char* what;
    std::vector<Bytes> pieces;
    Bytes data;
  } cases[] = {
      {"plain bytes", {"hello"}, "hello"},
      {"CR NUL and CR LF are CR", {Bytes("a\r\0b\r\nc", 7)}, "a\rb\rc"},
      {"a doubled 0xFF is one", {"x" + kIac + kIac + "y"}, "x\xffy"},
      {"unasked compression is dropped", {kIac + kSb + "\x56" + kIac + kSe + "menu"}, "menu"},
      {"and what follows it is no zlib stream",
       {kIac + kSb + "\x56" + kIac + kSe, "\x78\x9c garbage", "Q"},
       "\x78\x9c garbageQ"},
      {"a subnegotiation split across reads", {kIac, kSb + "\x18", "\x01" + kIac, kSe + "ok"}, "ok"},
      {"IAC IAC inside a dropped subnegotiation", {kIac + kSb + "\x56" + kIac + kIac + "z" + kIac + kSe + "k"}, "k"},
      {"negotiation is stripped", {kIac + kDo + "\x01" + "a" + kIac + "\xfb\xff" + "b"}, "ab"},
  };
  for (const Case& c : cases) {
    Decoded d = decodeInPieces(c.pieces);
    EXPECT_EQ(d.data, c.data) << c.what;
    size_t sent = 0;
    for (const Bytes& p : c.pieces) sent += p.size();
    EXPECT_LE(d.data.size(), sent) << c.what;
  }
}

TEST(TelnetCodec, SendingDoublesEveryFF) {
  auto codec = host::makeTelnetCodec();
  Bytes wire;
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  codec->encode(reinterpret_cast<const uint8_t*>(all.data()), all.size(), wire);
  Bytes expected = all.substr(0, 255) + kIac + kIac;
  EXPECT_EQ(wire, expected);
}

// The caller's end of a socket pair; the door's end is the line's.
class LineFixture : public ::testing::Test {
 protected:
  void open(bool telnet) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    caller = sv[1];
    ::fcntl(caller, F_SETFL, O_NONBLOCK);
    line = std::make_unique<host::FdLine>(sv[0], sv[0],
                                          telnet ? host::makeTelnetCodec() : std::make_unique<host::RawCodec>(), true);
  }
  ~LineFixture() override {
    line.reset();
    if (caller >= 0) ::close(caller);
  }
  void callerSends(const Bytes& b) { ASSERT_EQ(::write(caller, b.data(), b.size()), ssize_t(b.size())); }
  Bytes received() {
    line->pump();
    Bytes s;
    for (int c; (c = line->receive()) >= 0;) s.push_back(char(c));
    return s;
  }
  int caller = -1;
  std::unique_ptr<host::FdLine> line;
};

// A caller that asks for option after option and never reads its replies
// is held back: the door stops reading it, so its sending blocks, and the
// door's memory stays bounded whatever it sends.
TEST_F(LineFixture, RepliesThatBackUpStopTheReading) {
  open(true);
  Bytes burst;
  for (int i = 0; i < 4096; ++i) burst += kIac + kDo + char(0x20 + i % 64);
  size_t accepted = 0;
  bool heldBack = false;
  for (int round = 0; round < 20000 && !heldBack; ++round) {
    ssize_t n = ::write(caller, burst.data(), burst.size());
    if (n > 0) accepted += size_t(n);
    else heldBack = true;
    line->pump();
  }
  EXPECT_TRUE(heldBack) << accepted << " bytes taken without a read";
  EXPECT_LT(accepted, size_t(8) << 20);
  EXPECT_TRUE(line->carrier());
}

// What the caller typed while a child program had the line (a transfer)
// is gone when the door takes the line back.
TEST_F(LineFixture, KeysTypedDuringAHandoverAreDropped) {
  for (bool telnet : {false, true}) {
    open(telnet);
    Bytes start;
    char buf[256];
    while (::read(caller, buf, sizeof buf) > 0) {}
    pc::ChildLine child;
    ASSERT_TRUE(line->beginHandover(child));
    callerSends("q\r");
    if (telnet) line->pumpHandover();  // through the pump to the child's end
    line->endHandover();
    EXPECT_EQ(received(), "") << telnet;
    callerSends("m");
    EXPECT_EQ(received(), "m") << telnet;
    line.reset();
    ::close(caller);
    caller = -1;
  }
}

// The caller's end closing during a handover drops the carrier.
// The modem status the UART shows is what the line last published while
// CTS and DCD are both up, and the line's own answer otherwise: output that
// backs up drops CTS (the door waits), a caller who reads raises it again,
// a caller who goes drops DCD.
TEST_F(LineFixture, TheUartShowsTheLinesModemLines) {
  using namespace pc::uart;
  for (bool telnet : {false, true}) {
    open(telnet);
    pc::Uart16550 uart(*line);
    int countdown = 100;  // the machine's count to its next look
    line->setAttention(&countdown);
    auto lines = [&] { return uint8_t(uart.read(kModemStatus) & (kMsrCts | kMsrDcd)); };
    EXPECT_EQ(lines(), kMsrCts | kMsrDcd) << telnet;
    size_t sent = 0;
    while ((lines() & kMsrCts) && sent < (size_t(16) << 20)) {
      uart.write(kData, 'x');
      ++sent;
    }
    EXPECT_EQ(lines(), kMsrDcd) << telnet << ": CTS down after " << sent << " bytes";
    EXPECT_EQ(countdown, 1) << telnet << ": a door waiting for CTS has the machine look at once";
    char buf[65536];
    for (int round = 0; round < 1000 && lines() != (kMsrCts | kMsrDcd); ++round) {
      while (::read(caller, buf, sizeof buf) > 0) {}
      line->pump();
    }
    EXPECT_EQ(lines(), kMsrCts | kMsrDcd) << telnet << ": CTS up once the caller reads";
    ::close(caller);
    caller = -1;
    for (int round = 0; round < 1000 && (lines() & kMsrDcd); ++round) line->pump();
    EXPECT_EQ(lines() & kMsrDcd, 0) << telnet << ": DCD down once the caller is gone";
    line.reset();
  }
}

TEST_F(LineFixture, AHangUpDuringAHandoverIsSeen) {
  open(false);
  pc::ChildLine child;
  ASSERT_TRUE(line->beginHandover(child));
  ::close(caller);
  caller = -1;
  line->pumpHandover();
  EXPECT_FALSE(line->carrier());
  line->endHandover();
}

}  // namespace

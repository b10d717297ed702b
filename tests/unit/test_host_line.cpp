// The host's line: the telnet codec (the cases of tests/unit/data/telnet.txt)
// and a descriptor line against a caller holding the other end of a socket
// pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "host/fd_line.h"
#include "host/telnet_codec.h"
#include "pc/uart16550.h"
#include "unit/cases.h"

namespace {

using Bytes = std::string;
using yxtest::cases::Token;

const Bytes kIac = "\xff", kDo = "\xfd";

// A byte by its name in telnet.txt: the commands and the options it
// names, or a number.
bool telnetByte(const std::string& word, Bytes& out) {
  static const std::map<std::string, int> names = {
      {"IAC", 255},        {"DONT", 254},   {"DO", 253},       {"WONT", 252}, {"WILL", 251}, {"SB", 250},
      {"GA", 249},         {"EL", 248},     {"EC", 247},       {"AYT", 246},  {"AO", 245},   {"IP", 244},
      {"BRK", 243},        {"DM", 242},     {"NOP", 241},      {"SE", 240},   {"BINARY", 0}, {"ECHO", 1},
      {"SGA", 3},          {"STATUS", 5},   {"TM", 6},         {"TTYPE", 24}, {"NAWS", 31},  {"LINEMODE", 34},
      {"NEW-ENVIRON", 39}, {"CHARSET", 42}, {"COMPRESS2", 86},
  };
  auto named = names.find(word);
  long value = 0;
  if (named != names.end()) value = named->second;
  else if (!yxtest::cases::number(word, &value) || value < 0 || value > 255) return false;
  out.push_back(char(value));
  return true;
}

struct Outcome {
  Bytes data, wire;
};

// Runs a case's input on a fresh codec: bytes go in as one read up to a
// cut or a step; "start" is the codec's opening negotiation, "transparent"
// and "opaque" switch the line-end translation, "send" makes the bytes up
// to the next cut or step door data sent out.
Outcome run(const yxtest::cases::Case& c, bool* ok) {
  auto codec = host::makeTelnetCodec();
  Outcome o;
  Bytes piece;
  bool sending = false;
  size_t fed = 0;
  auto flush = [&] {
    if (sending) {
      codec->encode(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), o.wire);
    } else if (!piece.empty()) {
      codec->decode(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), o.data, o.wire);
      fed += piece.size();
    }
    piece.clear();
    sending = false;
  };
  for (const Token& t : c.in) {
    if (t.kind == Token::Kind::Text) {
      piece += t.text;
    } else if (t.kind == Token::Kind::Cut) {
      flush();
    } else if (t.is("start") || t.is("transparent") || t.is("opaque") || t.is("send")) {
      flush();
      if (t.is("start")) codec->start(o.wire);
      if (t.is("transparent") || t.is("opaque")) codec->setTransparent(t.is("transparent"));
      sending = t.is("send");
    } else if (!telnetByte(t.text, piece)) {
      ADD_FAILURE() << c.where << ": no input word " << t.text;
      *ok = false;
    }
  }
  flush();
  EXPECT_LE(o.data.size(), fed) << c.where << ": decoding only ever takes bytes away";
  return o;
}

TEST(TelnetCodec, TheCasesOfTelnetTxt) {
  for (const auto& c : yxtest::cases::read("telnet.txt")) {
    bool ok = true;
    Outcome expected;
    Bytes* side = nullptr;
    for (const Token& t : c.out) {
      if (t.is("data")) side = &expected.data;
      else if (t.is("wire")) side = &expected.wire;
      else if (t.is("none") && c.out.size() == 1) continue;
      else if (side && t.kind == Token::Kind::Text) *side += t.text;
      else if (!side || t.kind != Token::Kind::Word || !telnetByte(t.text, *side)) {
        ADD_FAILURE() << c.where << ": no output word " << t.text << " (data or wire first)";
        ok = false;
      }
    }
    Outcome got = run(c, &ok);
    if (!ok) continue;
    EXPECT_TRUE(yxtest::cases::same(got.data, expected.data)) << c.where << ": data\n" << c.line;
    EXPECT_TRUE(yxtest::cases::same(got.wire, expected.wire)) << c.where << ": wire\n" << c.line;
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
    line->setSlowPathCountdown(&countdown);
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

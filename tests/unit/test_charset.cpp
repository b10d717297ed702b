// The caller's character set at the line: CP437 out as UTF-8, UTF-8 in as
// CP437, and the terminal asked which it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/charset.h"
#include "host/fd_line.h"
#include "pc/cp437.h"

namespace {

std::string toUtf8(const std::string& cp437) {
  host::Utf8Encoder e;
  std::string out;
  e.encode(reinterpret_cast<const uint8_t*>(cp437.data()), cp437.size(), out);
  return out;
}

std::string fromUtf8(const std::vector<std::string>& pieces) {
  host::Utf8Decoder d;
  std::string out;
  for (const std::string& p : pieces) d.decode(reinterpret_cast<const uint8_t*>(p.data()), p.size(), out);
  return out;
}

// The one reading of UTF-8 (pc/cp437.h), a whole character at once: what
// the web console, the drop-file adapter and visibleText take for one.
TEST(Charset, OneUtf8CharacterAtTheFront) {
  struct Case {
    std::string bytes;
    int32_t code;
    size_t used;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x96\x91", 0x2591, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"", -1, 0},
      {"\x80", -1, 0},              // a continuation byte with no start
      {"\xc0\x80", -1, 0},          // overlong NUL
      {"\xe0\x80\xaf", -1, 0},      // overlong '/'
      {"\xed\xa0\x80", -1, 0},      // a surrogate
      {"\xf4\x90\x80\x80", -1, 0},  // past 10FFFFh
      {"\xf5\x80\x80\x80", -1, 0},  // F5h starts nothing
      {"\xe2\x96", -1, 0},          // cut short
      {"\xe2x\x91", -1, 0},         // cut by a plain byte
  };
  for (const Case& c : cases) {
    size_t used = 0;
    EXPECT_EQ(pc::decodeUtf8(c.bytes, &used), c.code) << c.bytes;
    if (c.code >= 0) {
      EXPECT_EQ(used, c.used) << c.bytes;
      std::string again;
      pc::appendUtf8(again, char32_t(c.code));
      EXPECT_EQ(again, c.bytes.substr(0, c.used)) << "written back as it was read";
    }
  }
}

TEST(Charset, CodePage437OutAsATable) {
  struct Case {
    std::string cp437, utf8;
  } cases[] = {
      {"\xC9\xCD\xBB", "╔═╗"},
      {"\xB0\xB1\xB2\xDB", "░▒▓█"},
      {"\xDE\xDD", "▐▌"},
      {"\x01\x02\x03\x18\x19\x1A\x1F", "☺☻♥↑↓→▼"},
      {"\x7F\x80\x81\xE1\xFF", "⌂Çüß\u00A0"},
      {std::string("\r\n\b\a\x0c\t\0", 7), std::string("\r\n\b\a\x0c\t\0", 7)},  // controls stay controls
      {"\x1b[0;1;33mHi\x1b[0m", "\x1b[0;1;33mHi\x1b[0m"},                        // ANSI passes
      {"A\x1b[2JB", "A\x1b[2J\x1b[HB"},                                          // a clear screen homes the cursor too
  };
  for (const Case& c : cases) EXPECT_EQ(toUtf8(c.cp437), c.utf8) << c.utf8;
}

// Every byte the door can send comes back as itself from its UTF-8 form,
// so no two bytes share a character and none is lost; except the glyphs
// CP437 draws for control bytes (the arrows, the suits, the house): typed
// by a caller they are no control keys, but a character CP437 keys lack.
TEST(Charset, EveryByteRoundTripsButNoGlyphIsAControlKey) {
  const std::string keptControls("\x00\x07\x08\x09\x0A\x0C\x0D\x1B", 8);
  for (int b = 0; b < 256; ++b) {
    std::string one(1, char(b));
    std::string wire = toUtf8(one);
    bool glyphOfAControl = (b < 0x20 && keptControls.find(char(b)) == std::string::npos) || b == 0x7F;
    EXPECT_EQ(fromUtf8({wire}), glyphOfAControl ? "?" : one) << b;
  }
}

TEST(Charset, ClearScreenSplitAcrossWrites) {
  host::Utf8Encoder e;
  std::string out;
  for (const char* piece : {"x\x1b", "[2", "J", "\x1b[2", "K"})
    e.encode(reinterpret_cast<const uint8_t*>(piece), std::strlen(piece), out);
  EXPECT_EQ(out, "x\x1b[2J\x1b[H\x1b[2K");
}

TEST(Charset, Utf8InAsATable) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string cp437;
  } cases[] = {
      {"ASCII and controls", {"q\r\x03"}, "q\r\x03"},
      {"accented letters", {"é", "ü", "Ç"}, "\x82\x81\x80"},
      {"box drawing", {"═║"}, "\xCD\xBA"},
      {"a character CP437 lacks", {"€x"}, "?x"},
      {"an arrow, a suit, a sign: no Ctrl-X, Ctrl-C, Ctrl-K", {"↑♥♂"}, "???"},
      {"four bytes", {"😀y"}, "?y"},
      {"split across reads", {"\xE2\x95", "\x90"}, "\xCD"},
      {"cut off by a key: the key stays", {"\xC3", "a"}, "?a"},
      {"a stray continuation byte", {"\x80z"}, "?z"},
      {"no UTF-8 byte at all", {"\xFF\xFE"}, "??"},
      {"overlong", {"\xC0\xAF"}, "?"},
      {"a surrogate", {"\xED\xA0\x80"}, "?"},
  };
  for (const Case& c : cases) EXPECT_EQ(fromUtf8(c.pieces), c.cp437) << c.what;
}

TEST(Charset, CursorReports) {
  struct Case {
    std::string text;
    bool found;
    size_t at, length;
    int column;
  } cases[] = {
      {"\x1b[12;2R", true, 0, 7, 2}, {"ab\x1b[1;3Rc", true, 2, 6, 3}, {"\x1b[12R", false, 0, 0, 0},
      {"\x1b[;2R", false, 0, 0, 0},  {"\x1b[1;2", false, 0, 0, 0},    {"\x1b[A\x1b[5;2R", true, 3, 6, 2},
  };
  for (const Case& c : cases) {
    size_t at = 0, length = 0;
    int column = 0;
    EXPECT_EQ(host::findCursorReport(c.text, &at, &length, &column), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(column, c.column);
  }
}

// The exchange at connect on a raw line: the caller's terminal answers (or
// not) and what it typed around its answer is kept.
TEST(Charset, TheTerminalIsAsked) {
  struct Case {
    const char* what;
    std::string answer;
    host::Charset found;
    std::string kept;
  } cases[] = {
      {"a UTF-8 terminal", "\x1b[3;2R", host::Charset::Utf8, ""},
      {"a CP437 terminal", "\x1b[3;3R", host::Charset::Cp437, ""},
      {"keys around the answer", "ab\x1b[1;2Rc", host::Charset::Utf8, "abc"},
      {"no answer", "", host::Charset::Cp437, ""},
      {"a malformed answer", "\x1b[2R", host::Charset::Cp437, "\x1b[2R"},
  };
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    host::FdLine line(sv[0], sv[0], std::make_unique<host::RawCodec>(), true);
    if (!c.answer.empty()) {
      ASSERT_EQ(::write(sv[1], c.answer.data(), c.answer.size()), ssize_t(c.answer.size()));
    }
    EXPECT_EQ(line.detectCharset(c.answer.empty() || c.found == host::Charset::Cp437 ? 100 : 2000), c.found) << c.what;
    std::string asked(64, '\0');
    ssize_t n = ::read(sv[1], asked.data(), asked.size());
    asked.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(asked, "\r\xC3\xA9\x1b[6n\r\x1b[K") << c.what;
    std::string kept;
    for (int b; (b = line.receive()) >= 0;) kept.push_back(char(b));
    EXPECT_EQ(kept, c.kept) << c.what;
    ::close(sv[1]);
  }
}

// What comes during and just after the exchange, however the reads cut it:
// a report is never keys, a character typed around it is never half a key.
TEST(Charset, TheExchangeReadsWhatComesWhole) {
  struct Case {
    const char* what;
    std::vector<std::string> during, after;  // written before the wait ends; then one read each
    host::Charset found;
    std::string kept;  // for a flood: what is kept begins so, and is not much longer
  } cases[] = {
      {"a character typed before the answer", {"\xC3\xA9\x1b[1;2R"}, {}, host::Charset::Utf8, "\x82"},
      {"a character cut by the answer's end", {"\x1b[1;2R\xE2\x95"}, {"\x90"}, host::Charset::Utf8, "\xCD"},
      {"a late report cut in two", {"\x1b[1;2R"}, {"\x1b[1;", "2Rx"}, host::Charset::Utf8, "x"},
      {"a late report cut after its escape", {"\x1b[1;2R"}, {"a\x1b", "[5;2R"}, host::Charset::Utf8, "a"},
      {"an arrow key after the answer", {"\x1b[1;3R"}, {"\x1b[", "A"}, host::Charset::Cp437, "\x1b[A"},
      {"the answer behind 20 KB of keys",
       {std::string(20000, 'k') + "\x1b[9;2R"},
       {},
       host::Charset::Utf8,
       std::string(16384 - 16, 'k')},  // bounded: its first part kept
  };
  for (const Case& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    host::FdLine line(sv[0], sv[0], std::make_unique<host::RawCodec>(), true);
    for (const std::string& d : c.during) ASSERT_EQ(::write(sv[1], d.data(), d.size()), ssize_t(d.size()));
    EXPECT_EQ(line.detectCharset(c.found == host::Charset::Utf8 ? 10000 : 200), c.found) << c.what;
    std::string kept;
    auto take = [&] {
      for (int b; (b = line.receive()) >= 0;) kept.push_back(char(b));
    };
    take();
    for (const std::string& a : c.after) {
      ASSERT_EQ(::write(sv[1], a.data(), a.size()), ssize_t(a.size()));
      line.pump();
      take();
    }
    if (c.kept.size() > 1024) {
      EXPECT_EQ(kept.substr(0, c.kept.size()), c.kept) << c.what;
      EXPECT_LE(kept.size(), c.kept.size() + 16) << c.what;
      EXPECT_EQ(kept.find_first_not_of('k'), std::string::npos) << c.what << ": no report among the keys";
    } else {
      EXPECT_EQ(kept, c.kept) << c.what;
    }
    ::close(sv[1]);
  }
}

// After the exchange a late second report is no key; the caller's UTF-8
// keys arrive as CP437, and the door's CP437 leaves as UTF-8.
TEST(Charset, AUtf8LineTranslatesBothWays) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  host::FdLine line(sv[0], sv[0], std::make_unique<host::RawCodec>(), true);
  const std::string first = "\x1b[1;2R";
  ASSERT_EQ(::write(sv[1], first.data(), first.size()), ssize_t(first.size()));
  ASSERT_EQ(line.detectCharset(2000), host::Charset::Utf8);
  char drop[64];
  while (::read(sv[1], drop, sizeof drop) > 0) {}
  const std::string typed = "\x1b[1;2Ré\r";
  ASSERT_EQ(::write(sv[1], typed.data(), typed.size()), ssize_t(typed.size()));
  line.pump();
  std::string got;
  for (int b; (b = line.receive()) >= 0;) got.push_back(char(b));
  EXPECT_EQ(got, "\x82\r");
  for (unsigned char c : std::string("\xC9\xCD\xBB")) line.send(c);
  line.flush(1000);
  std::string sent(64, '\0');
  ssize_t n = ::read(sv[1], sent.data(), sent.size());
  sent.resize(n > 0 ? size_t(n) : 0);
  EXPECT_EQ(sent, "╔═╗");
  ::close(sv[1]);
}

// A megabyte of two-byte characters, read as it comes: every one arrives as
// its CP437 byte, in order, whatever the reads cut.
TEST(Charset, AFloodOfMultibyteCharacters) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  host::FdLine line(sv[0], sv[0], std::make_unique<host::RawCodec>(), true);
  line.setCharset(host::Charset::Utf8);
  std::string flood;
  while (flood.size() < (1u << 20)) flood += "é═x";
  size_t sent = 0, received = 0, wrong = 0;
  const std::string expected = "\x82\xCDx";
  for (int round = 0; round < 100000 && received < flood.size() / 6 * 3; ++round) {
    if (sent < flood.size()) {
      ssize_t n = ::write(sv[1], flood.data() + sent, std::min<size_t>(flood.size() - sent, 4093));
      if (n > 0) sent += size_t(n);
    }
    line.pump();
    for (int b; (b = line.receive()) >= 0; ++received)
      if (char(b) != expected[received % 3]) ++wrong;
  }
  EXPECT_EQ(received, flood.size() / 6 * 3);
  EXPECT_EQ(wrong, 0u);
  ::close(sv[1]);
}

}  // namespace

// The caller's character set, translated at the line next to the telnet
// codec: the door speaks CP437; a caller on a UTF-8 terminal gets each CP437
// byte as its Unicode character and is read back into CP437.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/cp437.h"

namespace host {

enum class Charset { Cp437, Utf8, Automatic };

// UTF-8 is written and read by the character set's own code (pc/cp437.h),
// which the host's files name as their own.
using pc::appendUtf8;

// Door bytes to UTF-8. CR, LF, BS, BEL, ESC, FF, TAB and NUL stay controls
// (ANSI sequences pass unchanged); every other byte is its CP437 glyph. Each
// clear screen (ESC [ 2 J) is followed by a cursor home, since VT-family
// terminals clear without moving the cursor where BBS terminals also home it.
class Utf8Encoder {
 public:
  void encode(const uint8_t* bytes, size_t n, std::string& out);

 private:
  size_t clearSeen_ = 0;  // how much of ESC [ 2 J the last bytes were
};

// UTF-8 to CP437, for the caller's line and the sysop's terminal alike. An
// invalid, overlong or cut-off sequence, or a character CP437 lacks, becomes
// the replacement ('?'; none at all when it is negative) and the byte that
// broke it is read as itself: nothing stalls, no key that follows is
// swallowed.
class Utf8Decoder {
 public:
  explicit Utf8Decoder(int replacement = '?') : replacement_(replacement) {}
  void decode(const uint8_t* bytes, size_t n, std::string& out);
  void reset() { reader_.reset(); }
  bool pending() const { return reader_.pending(); }

 private:
  void replace(std::string& out) const {
    if (replacement_ >= 0) out.push_back(char(replacement_));
  }
  int replacement_;
  pc::Utf8Reader reader_;
};

// A cursor position report (ESC [ row ; column R) in `text`: its column and
// where it stands, or false.
bool findCursorReport(const std::string& text, size_t* at, size_t* length, int* column);

}  // namespace host

// The PC's character set, code page 437, against Unicode: what a byte shows
// as, and what a typed character stands for. One table for the sysop's
// screen, both keyboards and the drop-file adapter; and UTF-8, the form
// Unicode comes in from terminals, browsers and the command line, read and
// written here once for all of them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

// The Unicode character that shows a CP437 glyph on the sysop's terminal.
char32_t cp437ToUnicode(uint8_t ch);
// The CP437 byte a character typed on a UTF-8 terminal stands for: ASCII as
// itself, others by the glyphs of the upper half only (80h and up), since
// the glyphs of the control bytes (arrows, suits) are no control keys; -1
// where CP437 has none.
int cp437KeyFor(char32_t c);

// Text from outside (a drop file's field, a socket's name, an address a
// proxy gave) as it may be printed for the sysop: control characters, DEL,
// UTF-8's C1 controls, bytes that are not UTF-8 and the backslash written as
// \xNN (\\), so that nothing forges a line or moves the cursor; the rest of
// UTF-8 kept as it is. For the programs beside the door, whose messages are
// UTF-8.
std::string visibleText(std::string_view text);

// A CP437 text (a caller's name from a drop file) as UTF-8, each byte its
// glyph as the sysop's terminal shows it, the control bytes' glyphs too.
std::string cp437ToUtf8(std::string_view cp437);

// The character `c` (at most 10FFFFh) appended to `out` in UTF-8.
void appendUtf8(std::string& out, char32_t c);

// UTF-8 read a byte at a time, for text that comes in pieces of any size (a
// line's reads). Only the shortest form of a character is one; surrogates
// and codes past 10FFFFh are none.
class Utf8Reader {
 public:
  // What step() gives when it gives no character.
  static constexpr int32_t kMore = -1;    // the byte began or went on with a character: more must come
  static constexpr int32_t kBroken = -2;  // no character: a byte none starts with, or a form that is none
  static constexpr int32_t kCut = -3;     // the character begun was cut off by this byte, which was not
                                          // taken: step it again, as a byte on its own
  // The character that byte `b` completes (ASCII at once), or one of the above.
  int32_t step(uint8_t b);
  void reset() { need_ = 0; }
  bool pending() const { return need_ > 0; }

 private:
  char32_t code_ = 0;
  int need_ = 0;        // continuation bytes still to come
  char32_t least_ = 0;  // the smallest code a sequence of this length may hold
};

// The character at the front of `s`, and in `used` how many bytes it took;
// -1 when `s` does not begin with a whole character.
int32_t decodeUtf8(std::string_view s, size_t* used);

}  // namespace pc

// The PC's character set, code page 437, against Unicode: what a byte shows
// as, and what a typed character stands for. One table for the sysop's
// screen, both keyboards and the drop-file adapter.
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

}  // namespace pc

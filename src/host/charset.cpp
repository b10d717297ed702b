/*
 * Turns the door's CP437 bytes into UTF-8 and UTF-8 input back into CP437, and picks cursor
 * position reports out of text. The encoder looks each byte up in a table; the decoder feeds its
 * reader byte by byte. Both append to `out` and keep their state between calls, so a sequence may
 * be split across buffers and each stream needs its own object. The report search keeps nothing,
 * so the whole report must be in `text`.
 */
#include "host/charset.h"

#include <array>

#include "pc/cp437.h"

namespace host {

namespace {

bool keptAsControl(uint8_t b) {
  switch (b) {
    case 0x00:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D:
    case 0x1B: return true;
    default: return false;
  }
}

}  // namespace

namespace {

// Each CP437 byte's UTF-8 form, made once.
const std::array<std::string, 256>& utf8Forms() {
  static const std::array<std::string, 256> forms = [] {
    std::array<std::string, 256> f;
    for (int b = 0; b < 256; ++b) {
      // 0x7F is below 0x80 but still takes the glyph path, as 0x01 does.
      if (b < 0x80 && (keptAsControl(uint8_t(b)) || b >= 0x20) && b != 0x7F) f[b] = std::string(1, char(b));
      else pc::appendUtf8(f[b], pc::cp437ToUnicode(uint8_t(b)));
    }
    return f;
  }();
  return forms;
}

const char kClear[] = "\x1b[2J";
constexpr size_t kClearLength = sizeof kClear - 1;

}  // namespace

void Utf8Encoder::encode(const uint8_t* bytes, size_t n, std::string& out) {
  const auto& forms = utf8Forms();
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    out += forms[b];
    if (b == uint8_t(kClear[clearSeen_])) {
      if (++clearSeen_ == kClearLength) {
        out += "\x1b[H";
        clearSeen_ = 0;
      }
    } else {
      // An ESC that breaks a match may begin the next one: in ESC ESC [ 2 J the second ESC counts
      // as the first byte.
      clearSeen_ = b == 0x1B ? 1 : 0;
    }
  }
}

void Utf8Decoder::decode(const uint8_t* bytes, size_t n, std::string& out) {
  for (size_t i = 0; i < n; ++i) {
    int32_t c = reader_.step(bytes[i]);
    if (c == pc::Utf8Reader::kCut) {
      replace(out);  // cut off: what broke it is read as itself
      c = reader_.step(bytes[i]);
    }
    if (c == pc::Utf8Reader::kMore) continue;
    int key = c >= 0 ? pc::cp437KeyFor(char32_t(c)) : -1;
    if (key < 0) replace(out);
    else out.push_back(char(key));
  }
}

// For "x" ESC "[24;80R" this gives at 1, length 8, column 80; on false the outputs are left
// untouched.
bool findCursorReport(const std::string& text, size_t* at, size_t* length, int* column) {
  for (size_t start = text.find("\x1b["); start != std::string::npos; start = text.find("\x1b[", start + 1)) {
    size_t i = start + 2;
    int row = 0, col = 0, digits = 0;
    // Four digits at most keep the int from overflowing; a fifth fails the separator test.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4)
      row = row * 10 + (text[i++] - '0'), ++digits;
    if (digits == 0 || i >= text.size() || text[i] != ';') continue;
    ++i;
    digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4)
      col = col * 10 + (text[i++] - '0'), ++digits;
    if (digits == 0 || i >= text.size() || text[i] != 'R') continue;
    *at = start;
    *length = i + 1 - start;
    *column = col;
    return true;
  }
  return false;
}

}  // namespace host

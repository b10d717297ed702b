/*
 * Turns screens, node descriptions and keys into bytes and back. A screen is captured into a grid,
 * encoded whole or as the rows changed since an earlier grid, and framed as a message; the other
 * end takes the message off its buffer, applies it to its own grid and fills a screen from that.
 * Changed rows make sense only to a reader whose grid already matches the earlier one, so a whole
 * screen must come first. Nothing is kept here between calls: the caller owns the buffers and
 * grids. A malformed payload is refused with the target left as it was.
 */
#include "host/attach_protocol.h"

#include "pc/keyboard.h"

namespace host::attach {

namespace {

constexpr size_t kCells = size_t(pc::kColumns) * pc::kRows;
constexpr size_t kRowBytes = size_t(pc::kColumns) * 2;

void putCursor(std::string& out, const Grid& g) {
  out.push_back(char(g.row));
  out.push_back(char(g.col));
  out.push_back(char(g.shown ? 1 : 0));
}

void putRow(std::string& out, const Grid& g, int row) {
  for (int c = 0; c < pc::kColumns; ++c) {
    const pc::Cell& cell = g.cells[size_t(row) * pc::kColumns + c];
    out.push_back(char(cell.ch));
    out.push_back(char(cell.attr));
  }
}

bool rowDiffers(const Grid& a, const Grid& b, int row) {
  size_t from = size_t(row) * pc::kColumns;
  for (size_t i = from; i < from + pc::kColumns; ++i)
    if (!(a.cells[i] == b.cells[i])) return true;
  return false;
}

// Writes into `g` field by field only after all three bytes pass; the row and column limits keep a
// peer from placing the cursor off the screen.
bool takeCursor(const std::string& p, Grid* g) {
  if (p.size() < 3 || uint8_t(p[0]) >= pc::kRows || uint8_t(p[1]) >= pc::kColumns || uint8_t(p[2]) > 1) return false;
  g->row = uint8_t(p[0]);
  g->col = uint8_t(p[1]);
  g->shown = p[2] != 0;
  return true;
}

// Checks nothing itself: apply has already proved the payload's size and the row's range, on which
// both indexes rely.
void takeRow(const std::string& p, size_t at, int row, Grid* g) {
  for (int c = 0; c < pc::kColumns; ++c) {
    pc::Cell& cell = g->cells[size_t(row) * pc::kColumns + c];
    cell.ch = uint8_t(p[at + size_t(c) * 2]);
    cell.attr = uint8_t(p[at + size_t(c) * 2 + 1]);
  }
}

}  // namespace

const char* activityText(Activity a) {
  switch (a) {
    case Activity::Menu: return "at the menu";
    case Activity::Display: return "in a display";
    case Activity::Transfer: return "in a transfer";
    case Activity::Chat: return "in chat";
    case Activity::Waiting: return "waiting for a caller";
    // Shares the final return with any value outside the enumeration, so the result is never null.
    case Activity::Starting: break;
  }
  return "starting";
}

void put(std::string& out, uint8_t type, const std::string& payload) {
  // A longer payload is cut, since the length has only 16 bits. A length of 300 (0x012C) goes out
  // as 2C 01.
  size_t n = payload.size() > 0xFFFF ? 0xFFFF : payload.size();
  out.push_back(char(type));
  out.push_back(char(n & 0xFF));
  out.push_back(char(n >> 8));
  out.append(payload, 0, n);
}

std::optional<Message> take(std::string& in, size_t maxPayload, bool* ok) {
  *ok = true;
  if (in.size() < kHeader) return std::nullopt;
  size_t n = uint8_t(in[1]) | size_t(uint8_t(in[2])) << 8;
  // Judged from the header alone, before the payload has arrived, so an absurd length fails at
  // once instead of leaving the reader waiting and its buffer growing.
  if (n > maxPayload) {
    *ok = false;
    return std::nullopt;
  }
  // `in` stays untouched until the message is whole, so the caller can append more bytes and ask
  // again.
  if (in.size() < kHeader + n) return std::nullopt;
  Message m{uint8_t(in[0]), in.substr(kHeader, n)};
  in.erase(0, kHeader + n);
  return m;
}

namespace {

constexpr char kInteger = 'i', kText = 't';

// The name's length must fit one byte and the value's two; encodeInfo cuts what could exceed that
// before calling.
void putField(std::string& p, std::string_view name, char kind, std::string_view value) {
  p.push_back(char(name.size()));
  p += name;
  p.push_back(kind);
  p.push_back(char(value.size() & 0xFF));
  p.push_back(char(value.size() >> 8));
  p += value;
}

std::string integerBytes(int64_t v) {
  std::string b;
  // Lowest byte first, whatever the machine's own order; the unsigned cast lets negatives through,
  // -1 becoming eight FF bytes.
  for (int i = 0; i < 8; ++i) b.push_back(char((uint64_t(v) >> (8 * i)) & 0xFF));
  return b;
}

// Reads eight bytes unchecked, so callers must make sure of the length first.
int64_t integerOf(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t(uint8_t(b[i])) << (8 * i);
  return int64_t(v);
}

// The first INFO layout, fixed: node, minutes left, activity, since, name.
bool decodeFixed(const std::string& p, Info* info) {
  // 13 is 2 + 2 + 1 + 8, the bytes before the name; the name may be empty.
  if (p.size() < 13 || uint8_t(p[4]) > uint8_t(Activity::Waiting)) return false;
  *info = Info{};
  info->node = uint8_t(p[0]) | uint8_t(p[1]) << 8;
  // Through 16 bits unsigned, then signed, so that FF FF gives -1 and not 65535.
  info->minutesLeft = int16_t(uint16_t(uint8_t(p[2]) | uint8_t(p[3]) << 8));
  info->activity = Activity(uint8_t(p[4]));
  info->since = integerOf(std::string_view(p).substr(5, 8));
  info->name = p.substr(13);
  return true;
}

bool decodeFields(std::string_view p, Info* out) {
  // Filled apart and handed over only at the end, so a bad field late in the list leaves `out`
  // alone. Fields that never come keep their defaults, and a known field given twice keeps its
  // last value.
  Info info;
  while (!p.empty()) {
    size_t nameLength = uint8_t(p[0]);
    // The 3 is the kind and the two length bytes. For "node" that makes 1 + 4 + 3 = 8 bytes, so
    // its value starts at offset 8 and the whole field takes 16.
    if (nameLength == 0 || p.size() < 1 + nameLength + 3) return false;
    std::string_view name = p.substr(1, nameLength);
    char kind = p[1 + nameLength];
    size_t length = uint8_t(p[2 + nameLength]) | size_t(uint8_t(p[3 + nameLength])) << 8;
    size_t at = 4 + nameLength;
    if (p.size() < at + length) return false;  // cut off
    std::string_view value = p.substr(at, length);
    // Moved on before the field is judged, so each `continue` below lands on the next field;
    // `name` and `value` still view the payload's own bytes.
    p.remove_prefix(at + length);
    if (kind == kText) {
      if (name == "caller") info.name = std::string(value);
      else if (name == "node" || name == "minutes_left" || name == "activity" || name == "started") return false;
      else info.extra.push_back(Field{std::string(name), true, 0, std::string(value)});
      continue;
    }
    if (kind != kInteger) continue;  // a kind this reader does not know: passed over
    if (length != 8) return false;
    int64_t v = integerOf(value);
    if (name == "node") {
      if (v < 0 || v > 0xFFFF) return false;
      info.node = int(v);
    } else if (name == "minutes_left") {
      if (v < -32768 || v > 32767) return false;
      info.minutesLeft = int(v);
    } else if (name == "activity") {
      if (v < 0 || v > int64_t(Activity::Waiting)) return false;
      info.activity = Activity(v);
    } else if (name == "started") {
      info.since = v;
    } else if (name == "caller") {
      return false;
    } else {
      info.extra.push_back(Field{std::string(name), false, v, {}});
    }
  }
  *out = std::move(info);
  return true;
}

}  // namespace

std::string encodeInfo(const Info& info) {
  std::string p;
  putField(p, "node", kInteger, integerBytes(info.node));
  putField(p, "minutes_left", kInteger, integerBytes(info.minutesLeft));
  putField(p, "activity", kInteger, integerBytes(int64_t(info.activity)));
  putField(p, "started", kInteger, integerBytes(info.since));
  putField(p, "caller", kText, std::string_view(info.name).substr(0, 64));
  // The temporary string behind an integer's view lives until the putField call ends, and putField
  // copies it.
  for (const Field& f : info.extra)
    putField(p, std::string_view(f.name).substr(0, 0xFF), f.isText ? kText : kInteger,
             f.isText ? std::string_view(f.text).substr(0, 0xFFFF) : std::string_view(integerBytes(f.number)));
  return p;
}

bool isInfo(uint8_t type) { return type == kInfo || type == kInfoFixed; }

bool decodeInfo(uint8_t type, const std::string& payload, Info* info) {
  if (type == kInfoFixed) return decodeFixed(payload, info);
  return type == kInfo && decodeFields(payload, info);
}

std::string encodeKey(uint16_t word, uint8_t shift) {
  return std::string{char(word & 0xFF), char(word >> 8), char(shift)};
}

void capture(const pc::TextScreen& screen, Grid* g) {
  for (int r = 0; r < pc::kRows; ++r)
    for (int c = 0; c < pc::kColumns; ++c) g->cells[size_t(r) * pc::kColumns + c] = screen.at(r, c);
  g->row = screen.cursorRow();
  g->col = screen.cursorCol();
  g->shown = screen.cursorShown();
}

std::string encodeScreen(const Grid& g) {
  std::string p;
  p.reserve(3 + kCells * 2);
  putCursor(p, g);
  for (int r = 0; r < pc::kRows; ++r) putRow(p, g, r);
  return p;
}

std::string encodeRows(const Grid& was, const Grid& now) {
  std::string rows;
  int count = 0;
  for (int r = 0; r < pc::kRows; ++r) {
    // One changed cell sends its whole row: 1 + 160 bytes, after a 4-byte head.
    if (!rowDiffers(was, now, r)) continue;
    rows.push_back(char(r));
    putRow(rows, now, r);
    ++count;
  }
  // A cursor that only moved, or was shown or hidden, still gives a message, with a row count of
  // 0.
  if (count == 0 && was.row == now.row && was.col == now.col && was.shown == now.shown) return {};
  std::string p;
  putCursor(p, now);
  p.push_back(char(count));
  return p + rows;
}

bool apply(uint8_t type, const std::string& p, Grid* g) {
  // Works on a copy, so a payload that fails at its third row does not leave the first two drawn.
  Grid next = *g;
  if (!takeCursor(p, &next)) return false;
  if (type == kScreen) {
    if (p.size() != 3 + kCells * 2) return false;
    for (int r = 0; r < pc::kRows; ++r) takeRow(p, 3 + size_t(r) * kRowBytes, r, &next);
  } else if (type == kRows) {
    if (p.size() < 4) return false;
    size_t count = uint8_t(p[3]);
    // The size must match exactly: two rows are 4 + 2 * 161 = 326 bytes, and a byte more or less
    // is refused.
    if (count > size_t(pc::kRows) || p.size() != 4 + count * (1 + kRowBytes)) return false;
    for (size_t i = 0; i < count; ++i) {
      size_t at = 4 + i * (1 + kRowBytes);
      int row = uint8_t(p[at]);
      if (row >= pc::kRows) return false;
      takeRow(p, at + 1, row, &next);
    }
  } else {
    return false;
  }
  *g = next;
  return true;
}

void fill(const Grid& g, pc::TextScreen* screen) {
  for (int r = 0; r < pc::kRows; ++r) {
    for (int c = 0; c < pc::kColumns; ++c) {
      const pc::Cell& cell = g.cells[size_t(r) * pc::kColumns + c];
      // Only cells that differ are put, so an unchanged grid leaves the screen alone.
      if (!(screen->at(r, c) == cell)) screen->put(r, c, cell.ch, cell.attr);
    }
  }
  if (screen->cursorRow() != g.row || screen->cursorCol() != g.col) screen->setCursor(g.row, g.col);
  if (screen->cursorShown() != g.shown) screen->showCursor(g.shown);
}

uint8_t shiftFor(uint16_t word) {
  uint8_t ascii = uint8_t(word & 0xFF);
  // The exceptions are compared as whole key words, not by ASCII code, so a word with Enter's code
  // but another high byte still counts as Ctrl.
  bool control = ascii >= 1 && ascii < 0x20 && word != pc::key::kEnter && word != pc::key::kBackspace &&
                 word != pc::key::kTab && word != pc::key::kEscape;
  return control || pc::key::ctrlFNumber(word) != 0 ? pc::shift::kCtrl : 0;
}

}  // namespace host::attach

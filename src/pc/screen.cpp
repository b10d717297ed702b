/*
 * Keeps an 80x25 grid of character and attribute cells and turns a byte stream with ANSI escape
 * sequences into changes to it. Printable bytes between sequences go straight to the cells; the
 * rest run through a small state machine that collects parameters and acts on the final byte.
 * Erasing, scrolling and cursor movement all end in the screen's scrollUp and setCursor, which
 * clamp their arguments and record damage for whoever draws. Cursor, damage, row pointers and
 * attribute are reached through pointers, since their owner may have moved them elsewhere.
 */
#include "pc/screen.h"

#include <algorithm>

namespace pc {

TextScreen::TextScreen() {
  for (int r = 0; r < kRows; ++r) s_->rows[r] = reinterpret_cast<uint8_t*>(&cells_[r]);
}

// Rows are copied in displayed order, so this screen's row pointers need not match the other's
// rotation.
TextScreen& TextScreen::operator=(const TextScreen& other) {
  if (this == &other) return *this;
  for (int r = 0; r < kRows; ++r) cells_[r] = other.rowAt(r);
  detail::TextState state = *other.s_;
  // The copied state still points at the other screen's cells; without this both screens would
  // share them.
  for (int r = 0; r < kRows; ++r) state.rows[r] = reinterpret_cast<uint8_t*>(&cells_[r]);
  *s_ = state;
  cursorShown_ = other.cursorShown_;
  shapeStart_ = other.shapeStart_;
  shapeStop_ = other.shapeStop_;
  return *this;
}

void TextScreen::put(int row, int col, uint8_t ch) {
  if (row < 0 || row >= kRows || col < 0 || col >= kColumns) return;
  rowAt(row)[col].ch = ch;
  touchRow(row);
}

void TextScreen::put(int row, int col, uint8_t ch, uint8_t attr) {
  if (row < 0 || row >= kRows || col < 0 || col >= kColumns) return;
  rowAt(row)[col] = Cell{ch, attr};
  touchRow(row);
}

// Clearing is a scroll by the window's full height: every row then takes its cells from below the
// window, which means blanks.
void TextScreen::scrollUp(int lines, uint8_t attr, int top, int left, int bottom, int right) {
  top = std::clamp(top, 0, kRows - 1);
  bottom = std::clamp(bottom, 0, kRows - 1);
  left = std::clamp(left, 0, kColumns - 1);
  right = std::clamp(right, 0, kColumns - 1);
  if (top > bottom || left > right) return;
  int height = bottom - top + 1;
  if (lines <= 0 || lines >= height) lines = height;  // 0 clears the window
  if (left == 0 && right == kColumns - 1) {           // whole rows: the row pointers turn
    std::rotate(s_->rows + top, s_->rows + top + lines, s_->rows + bottom + 1);
    for (int r = bottom - lines + 1; r <= bottom; ++r) rowAt(r).fill(Cell{' ', attr});
    // One bit for each row from top to bottom: for rows 2 to 4, 31 & ~3 = 28, bits 2, 3 and 4.
    s_->damage |= ((2u << bottom) - 1) & ~((1u << top) - 1);
    return;
  }
  // Going downwards, each source row is read before it is overwritten.
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      int from = r + lines;
      rowAt(r)[c] = from <= bottom ? rowAt(from)[c] : Cell{' ', attr};
    }
    touchRow(r);
  }
}

void TextScreen::setCursor(int row, int col) {
  row = std::clamp(row, 0, kRows - 1);
  col = std::clamp(col, 0, kColumns - 1);
  if (row != s_->row || col != s_->col) touch();
  s_->row = row;
  s_->col = col;
}

void TextScreen::showCursor(bool on) {
  if (on != cursorShown_) touch();
  cursorShown_ = on;
  // Must follow the change of cursorShown_, from which the shape word takes its hidden bit.
  s_->shape = shapeWord();
}

uint32_t TextScreen::takeDamage() {
  uint32_t d = s_->damage;
  s_->damage = 0;
  return d;
}

bool TextScreen::takeCursorMoved() {
  bool m = s_->cursorMoved;
  s_->cursorMoved = false;
  return m;
}

std::string TextScreen::rowText(int row) const {
  std::string s;
  for (const Cell& c : rowAt(row)) s.push_back(char(c.ch));
  return s;
}

// --- ANSI console driver -----------------------------------------------------

namespace {
// ANSI colour numbers in PC attribute order.
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
}  // namespace

// With the driver off, an escape byte is shown as a character like any other.
void AnsiConsole::putControl(uint8_t ch) {
  if (!enabled_) {
    teletype(ch);
    return;
  }
  switch (state()) {
    case State::Text:
      if (ch == 0x1B) {
        setState(State::Escape);
      } else {
        teletype(ch);
      }
      return;
    case State::Escape:
      if (ch == '[') {
        setState(State::Csi);
        // -1 marks a parameter not given, which param() replaces with the command's default.
        params_.fill(-1);
        paramCount_ = 0;
        sequenceLength_ = 0;
        privateMarker_ = false;
      } else {
        // Not a sequence this driver knows: the escape is dropped.
        setState(State::Text);
        if (ch != 0x1B) teletype(ch);
        else setState(State::Escape);
      }
      return;
    case State::Csi:
      if (++sequenceLength_ > kMaxSequence) {  // overlong: abandoned
        setState(State::Text);
        return;
      }
      if (ch >= '0' && ch <= '9') {
        if (paramCount_ == 0) paramCount_ = 1;
        int& p = params_[paramCount_ - 1];
        // The cap keeps a long run of digits from overflowing the int.
        p = std::min((p < 0 ? 0 : p) * 10 + (ch - '0'), 9999);
      } else if (ch == ';') {
        if (paramCount_ == 0) paramCount_ = 1;
        // Once the last slot is reached, further digits go on adding to it, so the index stays in
        // range.
        if (paramCount_ < kMaxParams) ++paramCount_;
      } else if (ch == '?' || ch == '=' || ch == '>') {
        privateMarker_ = true;
      } else if (ch >= 0x40 && ch <= 0x7E) {
        setState(State::Text);
        if (!privateMarker_) execute(ch);
      } else if (ch == 0x1B) {
        setState(State::Escape);
      } else if (ch < 0x20) {
        teletype(ch);  // control characters act inside a sequence
      } else {
        setState(State::Text);  // malformed
      }
      return;
  }
}

int AnsiConsole::param(int i, int dflt) const {
  if (i >= paramCount_ || params_[i] < 0) return dflt;
  return params_[i];
}

// A count of 0 moves by 1, and setCursor stops moves at the edges. Positions arrive 1-based:
// parameters 5;10 with H give row 4, column 9.
void AnsiConsole::execute(uint8_t final) {
  int row = screen_.cursorRow(), col = screen_.cursorCol();
  switch (final) {
    case 'A': screen_.setCursor(row - std::max(1, param(0, 1)), col); break;
    case 'B': screen_.setCursor(row + std::max(1, param(0, 1)), col); break;
    case 'C': screen_.setCursor(row, col + std::max(1, param(0, 1))); break;
    case 'D': screen_.setCursor(row, col - std::max(1, param(0, 1))); break;
    case 'H':
    case 'f': screen_.setCursor(std::max(1, param(0, 1)) - 1, std::max(1, param(1, 1)) - 1); break;
    case 'J': {
      int mode = param(0, 0);
      if (mode == 2) {
        screen_.scrollUp(0, d_->attr, 0, 0, kRows - 1, kColumns - 1);
        screen_.setCursor(0, 0);
      } else if (mode == 0) {
        screen_.scrollUp(0, d_->attr, row, col, row, kColumns - 1);
        // On the last row the clamp would turn row 25 into 24 and wipe the cells left of the
        // cursor too.
        if (row + 1 < kRows) screen_.scrollUp(0, d_->attr, row + 1, 0, kRows - 1, kColumns - 1);
      } else if (mode == 1) {
        // Likewise, row -1 would be clamped to 0 and clear all of the top row.
        if (row > 0) screen_.scrollUp(0, d_->attr, 0, 0, row - 1, kColumns - 1);
        screen_.scrollUp(0, d_->attr, row, 0, row, col);
      }
      break;
    }
    case 'K': {
      int mode = param(0, 0);
      if (mode == 0) screen_.scrollUp(0, d_->attr, row, col, row, kColumns - 1);
      else if (mode == 1) screen_.scrollUp(0, d_->attr, row, 0, row, col);
      else if (mode == 2) screen_.scrollUp(0, d_->attr, row, 0, row, kColumns - 1);
      break;
    }
    case 'm': sgr(); break;
    case 's':
      savedRow_ = row;
      savedCol_ = col;
      break;
    case 'u': screen_.setCursor(savedRow_, savedCol_); break;
    default: break;  // not interpreted
  }
}

// An empty list counts as one 0, a reset. Each parameter builds on the attribute left by the one
// before: from 0x07, 1;33;44 gives 0x0F, 0x0E, then 0x1E.
void AnsiConsole::sgr() {
  int count = std::max(paramCount_, 1);
  for (int i = 0; i < count; ++i) {
    int p = param(i, 0);
    uint8_t fg = d_->attr & 0x07, bg = (d_->attr >> 4) & 0x07;
    bool blink = d_->attr & 0x80;
    if (p == 0) {
      fg = 7;
      bg = 0;
      bold_ = false;
      blink = false;
    } else if (p == 1) bold_ = true;
    else if (p == 22) bold_ = false;
    else if (p == 5) blink = true;
    else if (p == 25) blink = false;
    else if (p == 7) std::swap(fg, bg);
    else if (p >= 30 && p <= 37) fg = kAnsiToPc[p - 30];
    else if (p == 39) fg = 7;
    else if (p >= 40 && p <= 47) bg = kAnsiToPc[p - 40];
    else if (p == 49) bg = 0;
    d_->attr = uint8_t(fg | (bold_ ? 0x08 : 0) | (bg << 4) | (blink ? 0x80 : 0));
  }
}

// Keeps the column; a row scrolled in at the bottom is blanked with 0x07, whatever the current
// attribute.
void AnsiConsole::lineFeed() {
  int row = screen_.cursorRow();
  if (row >= kRows - 1) {
    screen_.scrollUp(1, 0x07, 0, 0, kRows - 1, kColumns - 1);
  } else {
    screen_.setCursor(row + 1, screen_.cursorCol());
  }
}

void AnsiConsole::teletype(uint8_t ch) {
  int row = screen_.cursorRow(), col = screen_.cursorCol();
  switch (ch) {
    case '\r': screen_.setCursor(row, 0); return;
    case '\n': lineFeed(); return;
    case 0x08:
      if (col > 0) screen_.setCursor(row, col - 1);
      return;
    case 0x07: return;  // the bell
    case '\t':
      // Writes spaces up to the next multiple of 8: three from column 5.
      for (int n = 8 - col % 8; n > 0; --n) teletype(' ');
      return;
    default: break;
  }
  if (!screen_.putAndAdvance(ch, d_->attr)) wrap();
}

// Past the last column: the start of the next line.
void AnsiConsole::wrap() {
  // Column first, as lineFeed keeps whatever column it finds.
  screen_.setCursor(screen_.cursorRow(), 0);
  lineFeed();
}

}  // namespace pc

// The 80x25 text screen of display page 0 and the ANSI console driver that
// DOS character output passes through.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/cp437.h"
#include "pc/pc.h"

namespace pc {

constexpr int kColumns = 80;
constexpr int kRows = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 2 && offsetof(Cell, attr) == 1, "a cell is a character byte and an attribute byte");
static_assert(kRows == detail::TextState::kRows && kColumns == detail::TextState::kColumns);

class TextScreen {
 public:
  TextScreen();
  TextScreen(const TextScreen& other) : TextScreen() { *this = other; }
  TextScreen& operator=(const TextScreen& other);
  // Cells and cursor are 0-based, as the BIOS counts.
  const Cell& at(int row, int col) const { return rowAt(row)[col]; }
  void put(int row, int col, uint8_t ch);  // keeps the attribute
  void put(int row, int col, uint8_t ch, uint8_t attr);
  // INT 10h function 06h: scroll the window up by `lines`; 0 clears it.
  void scrollUp(int lines, uint8_t attr, int top, int left, int bottom, int right);
  void setCursor(int row, int col);
  // A teletype's character at the cursor, the cursor one column on; false
  // (the cursor left where it is) when that was the row's last column.
  bool putAndAdvance(uint8_t ch, uint8_t attr) {
    int row = s_->row, col = s_->col;  // (the cell's bytes could alias them)
    Row& cells = rowAt(row);
    touchRow(row);
    touch();
    cells[col] = Cell{ch, attr};
    if (col + 1 >= kColumns) return false;
    s_->col = col + 1;
    return true;
  }
  int cursorRow() const { return s_->row; }
  int cursorCol() const { return s_->col; }
  bool cursorShown() const { return cursorShown_; }
  void showCursor(bool on);
  void setCursorShape(int start, int stop) {
    shapeStart_ = start;
    shapeStop_ = stop;
    touch();
    s_->shape = shapeWord();
  }
  // The state the machine's short way of the cursor read and of a
  // printable character (pc.h) works on. Its machine keeps it in the
  // short way's record (keepStateIn), where the short way reaches it at a
  // fixed address; a screen of no machine keeps it in itself.
  detail::TextState& state() { return *s_; }
  void keepStateIn(detail::TextState* where) {
    if (where == s_) return;
    *where = *s_;
    s_ = where;
  }
  int cursorStart() const { return shapeStart_; }
  int cursorStop() const { return shapeStop_; }

  // Damage: rows changed since the last takeDamage(), and cursor changes.
  uint32_t takeDamage();
  bool damaged() const { return s_->damage != 0 || s_->cursorMoved; }
  uint32_t damagedRows() const { return s_->damage; }  // one bit a row, row 0 the lowest
  bool takeCursorMoved();

  std::string rowText(int row) const;  // the 80 characters of a row, raw bytes

 private:
  void touchRow(int row) { s_->damage |= 1u << row; }
  uint16_t shapeWord() const { return uint16_t((shapeStart_ | (cursorShown_ ? 0 : 0x20)) << 8 | shapeStop_); }
  void touch() { s_->cursorMoved = true; }
  using Row = std::array<Cell, kColumns>;
  // Rows are reached through the row pointers of `s_`, so that a scroll of
  // whole rows moves pointers, not cells. They point at the rows of
  // `cells_` as bytes, for the short way (a character byte and an
  // attribute byte a cell, as Cell lays them out).
  Row& rowAt(int row) { return *reinterpret_cast<Row*>(s_->rows[row]); }
  const Row& rowAt(int row) const { return *reinterpret_cast<const Row*>(s_->rows[row]); }
  std::array<Row, kRows> cells_;
  detail::TextState own_;
  detail::TextState* s_ = &own_;  // cursor, shape word, damage and the row pointers
  bool cursorShown_ = true;
  int shapeStart_ = 6, shapeStop_ = 7;
};

// DOS character output (INT 21h function 02h) as a teletype, with an ANSI
// console driver in front of it that can be switched off.
class AnsiConsole {
 public:
  explicit AnsiConsole(TextScreen& screen) : screen_(screen) {}
  AnsiConsole(const AnsiConsole&) = delete;
  AnsiConsole& operator=(const AnsiConsole&) = delete;
  void put(uint8_t ch) {
    // Text between sequences, the common case (with the driver off the
    // state stays Text): a character and the cursor on.
    if (ch >= 0x20 && state() == State::Text) {
      if (!screen_.putAndAdvance(ch, d_->attr)) wrap();
      return;
    }
    putControl(ch);
  }
  void setEnabled(bool on) {
    enabled_ = on;
    setState(State::Text);
  }
  bool enabled() const { return enabled_; }
  uint8_t attribute() const { return d_->attr; }
  // The state the machine's short way of a printable character (pc.h)
  // reads, kept where its machine says (as TextScreen's).
  const detail::DriverState& driverState() const { return *d_; }
  void keepStateIn(detail::DriverState* where) {
    if (where == d_) return;
    *where = *d_;
    d_ = where;
  }
  void setAttribute(uint8_t a) {
    d_->attr = a;
    bold_ = a & 0x08;
  }

 private:
  enum class State : uint8_t { Text = 0, Escape, Csi };  // Text: detail::DriverState's 0
  State state() const { return State(d_->state); }
  void setState(State s) { d_->state = uint8_t(s); }
  void putControl(uint8_t ch);
  void teletype(uint8_t ch);
  void wrap();
  void lineFeed();
  void execute(uint8_t final);
  void sgr();
  int param(int i, int dflt) const;

  TextScreen& screen_;
  bool enabled_ = true;
  detail::DriverState own_;
  detail::DriverState* d_ = &own_;  // the state between sequences, and the attribute
  static constexpr int kMaxParams = 16;
  static constexpr int kMaxSequence = 64;
  std::array<int, kMaxParams> params_{};
  int paramCount_ = 0;
  int sequenceLength_ = 0;
  bool privateMarker_ = false;
  bool bold_ = false;
  int savedRow_ = 0, savedCol_ = 0;
};

}  // namespace pc

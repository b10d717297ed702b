// The 80x25 text screen of display page 0 and the ANSI console driver that
// DOS character output passes through.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "pc/cp437.h"

namespace pc {

constexpr int kColumns = 80;
constexpr int kRows = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
  bool operator==(const Cell&) const = default;
};

class TextScreen {
 public:
  TextScreen();
  TextScreen(const TextScreen& other) : TextScreen() { *this = other; }
  TextScreen& operator=(const TextScreen& other);
  // Cells and cursor are 0-based, as the BIOS counts.
  const Cell& at(int row, int col) const { return (*rows_[row])[col]; }
  void put(int row, int col, uint8_t ch);  // keeps the attribute
  void put(int row, int col, uint8_t ch, uint8_t attr);
  // INT 10h function 06h: scroll the window up by `lines`; 0 clears it.
  void scrollUp(int lines, uint8_t attr, int top, int left, int bottom, int right);
  void setCursor(int row, int col);
  // A teletype's character at the cursor, the cursor one column on; false
  // (the cursor left where it is) when that was the row's last column.
  bool putAndAdvance(uint8_t ch, uint8_t attr) {
    int row = row_, col = col_;  // (the cell's bytes could alias them)
    Row& cells = *rows_[row];
    touchRow(row);
    touch();
    cells[col] = Cell{ch, attr};
    if (col + 1 >= kColumns) return false;
    col_ = col + 1;
    return true;
  }
  int cursorRow() const { return row_; }
  int cursorCol() const { return col_; }
  bool cursorShown() const { return cursorShown_; }
  void showCursor(bool on);
  void setCursorShape(int start, int stop) {
    shapeStart_ = start;
    shapeStop_ = stop;
    touch();
  }
  int cursorStart() const { return shapeStart_; }
  int cursorStop() const { return shapeStop_; }

  // Damage: rows changed since the last takeDamage(), and cursor changes.
  uint32_t takeDamage();
  bool damaged() const { return damage_ != 0 || cursorMoved_; }
  uint32_t damagedRows() const { return damage_; }  // one bit a row, row 0 the lowest
  bool takeCursorMoved();

  std::string rowText(int row) const;  // the 80 characters of a row, raw bytes

 private:
  void touchRow(int row) { damage_ |= 1u << row; }
  void touch() { cursorMoved_ = true; }
  using Row = std::array<Cell, kColumns>;
  // Rows are reached through `rows_`, so that a scroll of whole rows moves
  // pointers, not cells.
  std::array<Row, kRows> cells_;
  std::array<Row*, kRows> rows_;
  int row_ = 0, col_ = 0;
  bool cursorShown_ = true;
  int shapeStart_ = 6, shapeStop_ = 7;
  uint32_t damage_ = (1u << kRows) - 1;
  bool cursorMoved_ = true;
};

// DOS character output (INT 21h function 02h) as a teletype, with an ANSI
// console driver in front of it that can be switched off.
class AnsiConsole {
 public:
  explicit AnsiConsole(TextScreen& screen) : screen_(screen) {}
  void put(uint8_t ch) {
    // Text between sequences, the common case (with the driver off the
    // state stays Text): a character and the cursor on.
    if (ch >= 0x20 && state_ == State::Text) {
      if (!screen_.putAndAdvance(ch, attr_)) wrap();
      return;
    }
    putControl(ch);
  }
  void setEnabled(bool on) {
    enabled_ = on;
    state_ = State::Text;
  }
  bool enabled() const { return enabled_; }
  uint8_t attribute() const { return attr_; }
  void setAttribute(uint8_t a) {
    attr_ = a;
    bold_ = a & 0x08;
  }

 private:
  enum class State { Text, Escape, Csi };
  void putControl(uint8_t ch);
  void teletype(uint8_t ch);
  void wrap();
  void lineFeed();
  void execute(uint8_t final);
  void sgr();
  int param(int i, int dflt) const;

  TextScreen& screen_;
  bool enabled_ = true;
  State state_ = State::Text;
  static constexpr int kMaxParams = 16;
  static constexpr int kMaxSequence = 64;
  std::array<int, kMaxParams> params_{};
  int paramCount_ = 0;
  int sequenceLength_ = 0;
  bool privateMarker_ = false;
  uint8_t attr_ = 0x07;
  bool bold_ = false;
  int savedRow_ = 0, savedCol_ = 0;
};

}  // namespace pc

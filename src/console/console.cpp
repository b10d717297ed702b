/*
 * Drives the PC's screen and keyboard through BIOS and DOS interrupts. Both writers share the BIOS
 * cursor on page 0 and start wherever it stands. DOS moves it while writing text, so it is read
 * back before each character.
 */
#include "console/console.h"

#include "pc/keys.h"
#include "pc/pc.h"

namespace console {

namespace {

constexpr uint8_t kPage = 0;
constexpr uint8_t kLastTextRow = 22;  // BIOS row of screen row 23
constexpr uint8_t kFirstStatusRow = 23;
constexpr uint8_t kNewLineAttr = 0x07;

void readCursor(uint8_t& row, uint8_t& col) {
  pc::Regs r;
  r.setAh(pc::video::kReadCursor);
  r.setBh(kPage);
  pc::intr(pc::kVideoInterrupt, r);
  row = r.dh();
  col = r.dl();
}

void setCursor(uint8_t row, uint8_t col) {
  pc::Regs r;
  r.setAh(pc::video::kSetCursor);
  r.setBh(kPage);
  r.setDh(row);
  r.setDl(col);
  pc::intr(pc::kVideoInterrupt, r);
}

// Rows 1 to 23 move up one line; the cursor goes to the start of row 23.
void makeRoom() {
  pc::Regs r;
  r.setAh(pc::video::kScrollUp);
  r.setAl(1);
  r.setBh(kNewLineAttr);
  r.cx = 0x0000;
  r.setDh(kLastTextRow);
  r.setDl(79);
  pc::intr(pc::kVideoInterrupt, r);
  setCursor(kLastTextRow, 0);
}

}  // namespace

void LOCALWRITE(const std::string& text, int16_t& cursorRow, int16_t& cursorColumn) {
  uint8_t row, col;
  for (unsigned char ch : text) {
    readCursor(row, col);
    // A line feed on BIOS row 22 leaves the cursor on 23; the next character then scrolls first
    // and lands on row 22, column 0.
    if (row >= kFirstStatusRow) makeRoom();
    pc::Regs r;
    r.setAh(pc::dosfn::kCharOut);
    r.setDl(ch);
    pc::intr(pc::kDosInterrupt, r);
  }
  // The last character may itself have left the text rows, so this keeps the reported row at 23 or
  // less.
  readCursor(row, col);
  if (row >= kFirstStatusRow) {
    makeRoom();
    readCursor(row, col);
  }
  cursorRow = int16_t(row + 1);
  cursorColumn = int16_t(col + 1);
}

void STATUSWRITE(const std::string& text) {
  if (text.empty()) return;
  uint8_t row, col;
  readCursor(row, col);
  for (unsigned char ch : text) {
    if (col >= 80) break;  // no wrap: the text ends at the screen's edge
    pc::Regs r;
    r.setAh(pc::video::kWriteChar);
    r.setAl(ch);
    r.setBh(kPage);
    r.cx = 1;
    pc::intr(pc::kVideoInterrupt, r);
    ++col;
    // The BIOS call writes the character without moving the cursor.
    setCursor(row, col);
  }
}

int16_t KEYREAD() {
  pc::Regs r;
  r.setAh(pc::kbd::kReadKey);
  pc::intr(pc::kKeyboardInterrupt, r);
  return pc::key::doorCode(r.ax);
}

int16_t KEYPEEK() {
  pc::Regs r;
  r.setAh(pc::kbd::kPeekKey);
  pc::intr(pc::kKeyboardInterrupt, r);
  if (r.zero()) return 0;
  // Scan codes from 0x80 up come out negative: 0x8500 gives -31488.
  return int16_t(r.ax);
}

}  // namespace console

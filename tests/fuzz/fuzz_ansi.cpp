// Bytes through DOS character output (INT 21h function 02h) and the ANSI
// console driver, or through the door's local screen writer (LOCALWRITE),
// with the door's window set and cleared on the way.
//
// The first byte chooses: bit 0 the writer (LOCALWRITE in pieces of 1 to 8
// bytes, bits 1-3, else INT 21h byte by byte), bit 4 the ANSI driver off (as
// --no-ansi-sys). Then, byte by byte: FFh a b sets the window to rows
// (int8)a..(int8)b (viewPrint, which refuses what is not on the screen),
// FEh clears the window, FDh r c moves the cursor (locate) anywhere, even
// off the screen; any other byte is output.
//
// After every byte: the cursor on the 80x25 grid, the window within the
// screen and not upside down. After every LOCALWRITE: the cursor it reports
// on rows 1 to 23, the two status rows not written to (the screen's damage
// rows) unless an erase sequence (ESC [ J) ran in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "console/console.h"
#include "fuzz/fuzz_support.h"
#include "pc/pc.h"

namespace {

void checkMachine(const pc::Machine& m, size_t at) {
  const pc::TextScreen& s = m.screen;
  if (s.cursorRow() < 0 || s.cursorRow() >= pc::kRows || s.cursorCol() < 0 || s.cursorCol() >= pc::kColumns)
    yxfuzz::finding("the cursor left the 80x25 grid", "at byte " + std::to_string(at) + ": row " +
                                                          std::to_string(s.cursorRow()) + " column " +
                                                          std::to_string(s.cursorCol()));
  if (m.viewTop < 0 || m.viewBottom >= pc::kRows || m.viewTop > m.viewBottom)
    yxfuzz::finding(
        "the door's window is not on the screen",
        "at byte " + std::to_string(at) + ": rows " + std::to_string(m.viewTop) + ".." + std::to_string(m.viewBottom));
}

// Whether an ESC [ ... J (the driver's erase in display) ends inside
// text[from..]: sequences may begin in earlier output (`text` holds its tail).
bool erasesInDisplay(const std::string& text, size_t from) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != 0x1B || text[i + 1] != '[') continue;
    for (size_t j = i + 2; j < text.size(); ++j) {
      unsigned char c = text[j];
      if (c >= 0x40 && c <= 0x7E) {
        if (c == 'J' && j >= from) return true;
        break;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  pc::ManualClock clock(0);
  pc::Machine m(clock);
  pc::setMachine(&m);
  const uint8_t mode = data[0];
  const bool localWrite = mode & 1;
  const size_t piece = 1 + ((mode >> 1) & 7);
  m.ansi.setEnabled(!(mode & 0x10));
  pc::viewPrint(1, 23);

  std::string pending;
  std::string written;  // the tail of what LOCALWRITE was given
  auto writePending = [&](size_t at) {
    if (pending.empty()) return;
    m.screen.takeDamage();
    int16_t row = 0, col = 0;
    console::LOCALWRITE(pending, row, col);
    if (row < 1 || row > 23 || col < 1 || col > pc::kColumns)
      yxfuzz::finding(
          "LOCALWRITE left the cursor off rows 1 to 23",
          "at byte " + std::to_string(at) + ": row " + std::to_string(row) + " column " + std::to_string(col));
    size_t from = written.size();
    written += pending;
    const bool statusTouched = m.screen.takeDamage() & (3u << 23);  // rows 24 and 25
    if (statusTouched && !(m.ansi.enabled() && erasesInDisplay(written, from)))
      yxfuzz::finding("LOCALWRITE wrote on the status rows", "at byte " + std::to_string(at));
    if (written.size() > 256) written.erase(0, written.size() - 128);
    checkMachine(m, at);
    pending.clear();
  };

  for (size_t i = 1; i < size; ++i) {
    uint8_t b = data[i];
    if (b == 0xFF && i + 2 < size) {
      writePending(i);
      pc::viewPrint(int8_t(data[i + 1]), int8_t(data[i + 2]));
      i += 2;
    } else if (b == 0xFE) {
      writePending(i);
      pc::clearViewport();
    } else if (b == 0xFD && i + 2 < size) {
      writePending(i);
      pc::locate(int8_t(data[i + 1]), int8_t(data[i + 2]));
      i += 2;
    } else if (localWrite) {
      pending.push_back(char(b));
      if (pending.size() >= piece) writePending(i);
    } else {
      pc::Regs r;
      r.setAh(0x02);
      r.setDl(b);
      pc::intr(0x21, r);
    }
    checkMachine(m, i);
  }
  writePending(size);
  pc::setMachine(nullptr);
  return 0;
}

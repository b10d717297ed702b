// Text file display in 1024-byte blocks, paged, with its first-line markers.
#include <algorithm>
#include <cstring>

#include "console/console.h"
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace term {

namespace {

constexpr int64_t kBlockSize = 1024;
// Block numbers are 16-bit: a longer file is shown up to its 32,767th block.
constexpr int64_t kMaxBlocks = 32767;
using keycode::kCtrlK, keycode::kCtrlX;
const std::string kClearSequence = "\x1b[2J";

// The abort keys between fragments. True when the display is to end.
bool abortRequested() {
  // In any-key mode a waiting key is left unread here, so it cannot end the display.
  if (term.promptMode == kAnyKeyPrompt || serial::INPUTWAITING() == 0) return false;
  int16_t ch = 0;
  if (console::KEYPEEK() > 0) {
    ch = console::KEYREAD();
    // In continuous mode any other key is read and dropped, and the function returns before it
    // looks at the serial side; that waits for the next fragment.
    if (term.continuousMode && ch != kCtrlX && ch != kCtrlK) return false;
  }
  if (door::core.localMode == 0 && serial::COMEMPTY() == 0) {
    ch = serial::COMGETCHAR();
    if (term.continuousMode && ch != kCtrlX && ch != kCtrlK) return false;
  }
  if (ch == kCtrlK || ch == kCtrlX) {
    door::core.lineCount = 0;
    NEWLINES(1);
    return true;
  }
  return false;
}

}  // namespace

void SHOWFILE(const std::string& name) {
  std::string chosen = name;
  // FILEMISSING gives 0 for a file that exists, so the "G" file is taken only when ANSI is on and
  // it is there; otherwise the plain name stands.
  if (door::DOORINFO.ansiOn == 1 && door::FILEMISSING(name + "G") == 0) chosen = name + "G";
  if (door::FILEMISSING(chosen) != 0) return;

  NEWLINES(1);
  CLOCKUPDATE();
  pc::File file =
      pc::File::open(chosen, door::DOORINFO.nodeNumber != 0 ? pc::Share::DenyNone : pc::Share::Compatibility);
  int64_t length = file.length();
  // 2500 bytes make 3 blocks with 452 valid bytes in the last; 2048 make 2 with a full last one.
  // An empty file makes 0 blocks and the loop never runs.
  int64_t blocks = length / kBlockSize + (length % kBlockSize ? 1 : 0);
  int64_t lastValid = length % kBlockSize ? length % kBlockSize : kBlockSize;
  if (blocks > kMaxBlocks) {
    blocks = kMaxBlocks;
    lastValid = kBlockSize;
  }

  SENDANSI(colour::kNormal);
  bool firstLineDone = false;
  term.stopRequested = false;
  term.pagingOn = true;
  term.continuousMode = false;
  door::core.lineCount = 0;
  pc::cursorVisible(false);

  char block[kBlockSize];
  std::string fragment;  // reused: one block's worth of room, whatever the file's size
  fragment.reserve(kBlockSize);
  bool aborted = false;
  for (int64_t number = 1; number <= blocks && !aborted;) {
    if (term.stopRequested) break;
    int64_t valid = number == blocks ? lastValid : kBlockSize;
    // A file that shrinks while shown gives what is still there.
    valid = int64_t(file.readAt((number - 1) * kBlockSize, block, size_t(valid)));
    int64_t pos = 0;
    bool restart = false;
    while (pos < valid && !term.stopRequested) {
      // A fragment runs through the next line feed or to the end of the block. It is never empty,
      // so reading its first and last characters below is valid.
      const char* lf = static_cast<const char*>(std::memchr(block + pos, '\n', size_t(valid - pos)));
      int64_t end = lf ? (lf - block) + 1 : valid;
      fragment.assign(block + pos, size_t(end - pos));
      pos = end;
      size_t clearAt = std::string::npos;
      if (!firstLineDone) {
        firstLineDone = true;
        clearAt = fragment.find(kClearSequence);
        if (fragment[0] == '{') {
          // The marker becomes a NUL instead of being removed, so clearAt still points at the
          // right place.
          fragment[0] = '\0';
          term.pagingOn = false;
        } else if (fragment[0] == '@') {
          fragment[0] = '\0';
          term.promptMode = kAnyKeyPrompt;
        } else {
          term.promptMode = kMorePrompt;
        }
      }
      toCaller(fragment);
      if (clearAt != std::string::npos) {
        // The caller has already had the clear sequence. The sysop's copy gets NULs of the same
        // length, and the local viewport is cleared directly.
        fragment.replace(clearAt, kClearSequence.size(), std::string(kClearSequence.size(), '\0'));
        pc::clearViewport();
        pc::locate(1, 1);
      }
      localWrite(fragment);
      // A line cut by a block boundary goes out in two fragments, and only the one with the line
      // feed reaches the paging check.
      if (fragment.back() == '\n') MORECHECK();
      if (term.redisplayRequested) {
        // Left set, the flag would send the display back to block 1 after every fragment.
        term.redisplayRequested = false;
        restart = true;
        break;
      }
      if (abortRequested()) {
        aborted = true;
        break;
      }
    }
    number = restart ? 1 : number + 1;
  }

  file.close();
  term.pagingOn = false;
  term.stopRequested = false;
  STATUSLINE(0);
  pc::cursorVisible(true);
  term.promptMode = kMorePrompt;
  term.redisplayRequested = false;
  NEWLINES(1);
}

}  // namespace term

// Sysop chat: both sides typed on both screens, word wrap at 76 columns.
#include "console/console.h"
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"

namespace term {

namespace {
using keycode::kBackspace, keycode::kCtrlX, keycode::kDelete, keycode::kEnter, keycode::kEscape;

// Lets the sysop and the caller type to each other until Escape or Ctrl-X. CHATMODE polls both
// sides and hands the accepted keys to CHATCHAR, which echoes them to both screens and keeps the
// column and the current word in term, so that a long line can break between words.
bool chatCharacter(int16_t key) { return key == kBackspace || key == kEnter || (key >= 32 && key <= 255); }
}  // namespace

void CHATMODE() {
  bool savedPaging = term.pagingOn;
  term.wordBuffer = kBlankWord;
  // With this set, GETKEY keeps lower case and F10 does not open a second chat inside this one.
  term.chatActive = true;
  term.chatWidth = 76;
  term.chatColumn = 0;
  term.wordPos = 0;
  // Must be off before the greeting: each line end calls MORECHECK, which could otherwise stop the
  // chat with a prompt.
  term.pagingOn = false;
  door::TIMEMARK(1);
  SENDANSI(colour::kPrompt);
  SENDLINE(door::core.crlf + door::core.crlf + "Hi, This is " + door::DOORINFO.sysopName + door::core.crlf, 1, 1);

  int16_t key = 0;
  while (key != kEscape && key != kCtrlX) {
    if (console::KEYPEEK() != 0) {
      SENDANSI(colour::kSysop);
      while (console::KEYPEEK() != 0) {
        key = GETKEY();
        if (key == kEscape || key == kCtrlX) break;
        if (chatCharacter(key)) CHATCHAR(key);
      }
    }
    if (door::core.localMode == 0) {
      if (serial::COMEMPTY() == 0) {
        SENDANSI(colour::kTyped);
        while (serial::COMEMPTY() == 0) {
          key = serial::COMGETCHAR();
          if (chatCharacter(key)) CHATCHAR(key);
        }
      } else {
        serial::CARRIERCHECK();  // a caller who hangs up ends the chat and the call
      }
    }
  }

  term.chatActive = false;
  door::DOORINFO.lastActivity = door::GETTIME();
  door::TIMEMARK(0);
  SENDANSI(colour::kNormal);
  term.pagingOn = savedPaging;
  term.wordBuffer.clear();
}

void CHATCHAR(int16_t& ch) {
  if (term.chatWidth != 0) {
    if (ch == 32) {
      term.wordBuffer = kBlankWord;
      term.wordPos = 1;
      if (term.chatColumn >= term.chatWidth) {
        term.wordPos = 0;
        // A blank at the right edge becomes Enter, so the code below ends the line; ch is a
        // reference, so the key in CHATMODE changes too.
        ch = 13;
        term.chatColumn = 0;
      }
    } else if (ch != 8 && ch != 127 && term.wordPos != 0) {
      // wordPos is the one-based place of the next letter, or 0 while no word is tracked; it stops
      // one past the buffer's end.
      if (term.wordPos >= 1 && size_t(term.wordPos) <= term.wordBuffer.size())
        term.wordBuffer[size_t(term.wordPos - 1)] = char(ch);
      if (size_t(term.wordPos) <= term.wordBuffer.size()) ++term.wordPos;
    }
  }
  if (ch == kBackspace || ch == kDelete) {
    if (term.chatActive && term.chatColumn > 0) {
      BACKSPACE(1);
      --term.chatColumn;
      --term.wordPos;
      if (term.wordPos < 0) term.wordPos = 0;
    }
  } else {
    // Columns 0 to 75 are echoed directly; at 76 WRAPWORD takes over.
    if (term.chatWidth != 0 && term.chatColumn >= term.chatWidth) {
      term.wrapWithoutWord = false;
      if (term.wordPos == 0) {
        if (term.wordBuffer.empty()) term.wordBuffer = kBlankWord;
        term.wordBuffer[0] = char(ch);
        term.wordPos = 2;
        term.wrapWithoutWord = true;
      }
      WRAPWORD();
    } else {
      toCaller(uint8_t(ch));
      localWrite(std::string(1, char(ch)));
    }
    ++term.chatColumn;
  }
  if (ch == kEnter) {
    toCaller(uint8_t(keycode::kLineFeed));
    localWrite("\n");
    term.chatColumn = 0;
    term.wordPos = 0;
    MORECHECK();
  }
}

}  // namespace term

// The word being typed moves to a new chat line when the line is full.
#include "door/core/door.h"
#include "door/serial/uart.h"
#include "door/term/term.h"

namespace term {

void WRAPWORD() {
  size_t length = term.wordPos > 0 ? size_t(term.wordPos - 1) : 0;
  std::string word = term.wordBuffer.substr(0, length);
  if (!term.wrapWithoutWord) {
    // What of the word is on the screen, and the blank before it.
    for (size_t i = 0; i < length; ++i) {
      localWrite(kEraseUnit);
      toCaller(kEraseUnit);
    }
  }
  if (!word.empty()) {
    toCaller(door::core.crlf);
    toCaller(word);
    localWrite(door::core.crlf);
    localWrite(word);
    ++door::core.lineCount;
  }
  term.chatColumn = int16_t(length);
  term.wordPos = 0;
  term.wordBuffer = kBlankWord;
}

}  // namespace term

// The door's configuration file, items 4 to 17, and the entry check.
#include "app/yarvex.h"
#include "door/core/door.h"
#include "door/core/numbers.h"
#include "door/term/term.h"

namespace yarvex {

Config cfg;

void readConfigItems() {
  pc::File& f = *door::core.configFile;
  cfg.fileListName = f.inputText();
  cfg.entrySeconds = door::toInt16(f.inputNumber());
  cfg.entryKey = door::toInt16(f.inputNumber());
  cfg.entryPassword = f.inputText();
  cfg.minSecurity = door::toInt16(f.inputNumber());
  for (int i = 1; i <= 5; ++i) cfg.protocolLetter[i] = f.inputText();
  f.inputText();  // reserved
  cfg.fileDirectory = f.inputText();
  cfg.dirListMode = door::toInt16(f.inputNumber());
  std::string flag = f.inputText();
  cfg.restrictedFlag = flag.empty() ? ' ' : flag[0];
}

bool doorIsOpen() { return cfg.restrictedFlag == 'N' || cfg.restrictedFlag == 'n'; }

void ENTRYCHECK() {
  if (cfg.minSecurity > door::DOORINFO.securityLevel) door::FATALEXIT("");
  int16_t received = 0;
  int counter = 1;
  for (; counter <= cfg.entrySeconds; ++counter) {
    received = term::GETKEY();
    if (received != 0) break;
    door::PAUSE(1);
  }
  if (received == 0 && counter >= 1000) door::FATALEXIT("");
  if (received != cfg.entryKey) door::FATALEXIT("");
  term::SENDLINE(":", 0, 0);
  std::string line(20, ' ');
  term::GETLINE(line, kPasswordMask);
  const std::string& wanted = cfg.entryPassword;
  // The first n characters against a password of n; a shorter line as a whole.
  if (line.compare(0, wanted.size(), wanted) != 0) door::FATALEXIT("");
}

}  // namespace yarvex

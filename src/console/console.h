// The local screen writer and keyboard: the sysop's screen through the BIOS
// and DOS, the door's text viewport of rows 1 to 23 kept off the status rows.
#pragma once
#include <cstdint>
#include <string>

namespace console {

// Writes text at the cursor as a teletype, scrolling only rows 1 to 23;
// reports the cursor afterwards (1-based).
void LOCALWRITE(const std::string& text, int16_t& cursorRow, int16_t& cursorColumn);
// Writes text at the cursor without interpreting it, cell attributes kept.
void STATUSWRITE(const std::string& text);
// Waits for a key: its ASCII code, or 256 + scan code when it has none.
int16_t KEYREAD();
// The waiting key's BIOS word (signed), 0 when none; the key stays.
int16_t KEYPEEK();

}  // namespace console

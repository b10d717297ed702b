// The two board families' readers, chosen by isPcBoard.
#pragma once
#include <cstdint>

namespace door {

int16_t readPcBoardConfig();
int16_t readPcBoardDropFile();
int16_t readZelConfig();
int16_t readDoorSys();

// The name split of both drop files: SPLITNAME, the SYSOP rule, CAPFIRST.
void takeCallerName();

}  // namespace door

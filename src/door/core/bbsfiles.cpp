/*
 * Routes the board's file reads to the PCBoard or ZEL reader by isPcBoard, which OPENCONFIG must
 * have set.
 */
#include "door/core/bbsfiles.h"

#include "door/core/door.h"

namespace door {

int16_t READBBSCONFIG() { return DOORINFO.isPcBoard == 1 ? readPcBoardConfig() : readZelConfig(); }

int16_t READDROPFILE() { return DOORINFO.isPcBoard == 1 ? readPcBoardDropFile() : readDoorSys(); }

void takeCallerName() {
  SPLITNAME();
  // Must precede CAPFIRST, which would turn the name into "Sysop" and defeat this comparison.
  if (DOORINFO.firstName == "SYSOP") DOORINFO.firstName = DOORINFO.sysopName;
  CAPFIRST();
}

}  // namespace door

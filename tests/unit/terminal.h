// A door that is up: record filled, status lines drawn, ready for terminal I/O.
#pragma once
#include "door/core/door.h"
#include "door/term/term.h"
#include "unit/support.h"

namespace yxtest {

class TerminalTest : public DoorTest {
 protected:
  TerminalTest();
  void asRemote(uint16_t rate = 2400, int16_t comPort = 1);  // the port open; line end held by the test
  void asLocal();
};

}  // namespace yxtest

/*
 * Fills the door's shared core and DOORINFO records with fixed values for a 60 minute session that
 * has just begun, then lets a test choose a remote caller or the local console.
 */
#include "unit/terminal.h"

namespace yxtest {

TerminalTest::TerminalTest() {
  using door::DOORINFO;
  door::core.crlf = "\r\n";
  door::core.clearText = "\x1b[2J";
  door::core.expiredText = "\r\n\r\nYour Time Has Expired!\r\n";
  door::core.warningText = "\r\nYou Have Less Than 5 Minutes Left!\r\n\r\n";
  door::core.logonTime = "14:00";
  DOORINFO.bbsName = "Test Board";
  DOORINFO.sysopName = "Sam Sysop";
  DOORINFO.minutesAllowed = 60;
  DOORINFO.ansiOn = 1;
  DOORINFO.pageLength = 23;
  DOORINFO.nodeNumber = 3;
  DOORINFO.connectBaud = 2400;
  DOORINFO.userName = "JOHN SMITH";
  DOORINFO.startTime = door::GETTIME();
  // One GETTIME reading serves for both, so no idle time has passed at the start.
  DOORINFO.lastActivity = DOORINFO.startTime;
  door::core.warnState = 2;  // no warning in the way of the tests
  pc::viewPrint(1, 23);
}

void TerminalTest::asRemote(uint16_t rate, int16_t comPort) {
  door::core.localMode = 0;
  remoteCall(rate, comPort);
}

void TerminalTest::asLocal() { door::core.localMode = 1; }

}  // namespace yxtest

// The ZEL BBS package: ZELBBS.CNF and the DOOR.SYS drop file.
#include <cstring>

#include "door/core/bbsfiles.h"
#include "door/core/door.h"
#include "door/core/numbers.h"
#include "door/core/zelbbs_layout.h"

namespace door {

namespace {

// Fills DOORINFO from two files in bbsPath: fixed-width paths and the sysop's name from one
// record, then the caller and the session from a drop file read line by line. readZelConfig has to
// run before readDoorSys, which looks for the node lock files in the usersPath that the first one
// sets. Both return 1 when their file is missing and 0 once it is read; a number too large for its
// field goes to pc::fail.
std::string field(const uint8_t* rec, size_t offset, size_t width) {
  return TRIMNUL(std::string(reinterpret_cast<const char*>(rec) + offset, width));
}

// A capital Y in first place is the only yes: "Yes" gives 1, while "y", "N" and an empty line give
// 0.
int16_t firstLetterFlag(const std::string& line) { return !line.empty() && line[0] == 'Y' ? 1 : 0; }
// Halves round to even before the range check, so 2.5 becomes 2; 32768 is out of range and fails.
int16_t number16(const std::string& line) { return toInt16(leadingNumber(line)); }
int32_t number32(const std::string& line) { return toInt32(leadingNumber(line)); }

}  // namespace

int16_t readZelConfig() {
  std::string name = DOORINFO.bbsPath + "\\ZELBBS.CNF";
  if (FILEMISSING(name) != 0) return 1;
  pc::File f = pc::File::open(name);
  uint8_t rec[zelbbs::kRecordSize];
  std::memset(rec, ' ', sizeof rec);  // what a short file does not fill reads as blanks
  f.readAt(0, rec, sizeof rec);
  f.close();
  DOORINFO.usersPath = field(rec, zelbbs::kUsersAt, zelbbs::kUsersWidth);
  DOORINFO.extraPath = field(rec, zelbbs::kExtraAt, zelbbs::kExtraWidth);
  DOORINFO.sysopName = field(rec, zelbbs::kSysopAt, zelbbs::kSysopWidth);
  return 0;
}

int16_t readDoorSys() {
  std::string name = DOORINFO.bbsPath + "\\DOOR.SYS";
  if (FILEMISSING(name) != 0) return 1;
  pc::File f = pc::File::open(name);
  std::string line;

  line = f.lineInput();  // 1: COMn:
  // The digit is the fourth character, so COM2: gives 2 and COM0: gives 0, which turns on local
  // mode at the end.
  DOORINFO.comPort = line.size() >= 4 && line[3] >= '0' && line[3] <= '9' ? int16_t(line[3] - '0') : 0;
  DOORINFO.connectBaud = number32(f.lineInput());  // 2
  DOORINFO.dataBits = number16(f.lineInput());     // 3
  DOORINFO.nodeNumber = number16(f.lineInput());   // 4
  // The node number just read counts only if one of the two lock files exists in usersPath; with
  // neither, the door runs as node 0.
  if (FILEMISSING(DOORINFO.usersPath + "\\DUMMYLOK.DAT") != 0 && FILEMISSING(DOORINFO.usersPath + "\\DUMMY.LOK") != 0) {
    DOORINFO.nodeNumber = 0;
  }
  line = f.lineInput();  // 5
  if (!line.empty() && line[0] == 'N') DOORINFO.dteRate = DOORINFO.connectBaud;
  else if (!line.empty() && line[0] == 'Y') DOORINFO.dteRate = 19200;
  else DOORINFO.dteRate = number32(line);
  DOORINFO.displayOn = firstLetterFlag(f.lineInput());    // 6
  DOORINFO.printerOn = firstLetterFlag(f.lineInput());    // 7
  DOORINFO.pageBell = firstLetterFlag(f.lineInput());     // 8
  DOORINFO.callerAlarm = firstLetterFlag(f.lineInput());  // 9
  DOORINFO.userName = f.lineInput();                      // 10
  takeCallerName();
  DOORINFO.city = f.lineInput();                       // 11
  DOORINFO.homePhone = f.lineInput();                  // 12
  DOORINFO.businessPhone = f.lineInput();              // 13
  DOORINFO.password = TRIMNUL(f.lineInput());          // 14
  DOORINFO.securityLevel = number16(f.lineInput());    // 15
  DOORINFO.timesOn = number32(f.lineInput());          // 16
  DOORINFO.lastDate = f.lineInput();                   // 17
  // An unused line is still read, since a field is known only by its place in the file.
  f.lineInput();                                       // 18
  DOORINFO.minutesAllowed = number16(f.lineInput());   // 19
  DOORINFO.ansiOn = f.lineInput() == "GR" ? 1 : 0;     // 20
  DOORINFO.pageLength = number16(f.lineInput());       // 21
  DOORINFO.expertMode = f.lineInput() == "Y" ? 1 : 0;  // 22
  f.lineInput();                                       // 23
  f.lineInput();                                       // 24
  DOORINFO.expireDate = f.lineInput();                 // 25
  DOORINFO.userRecord = number32(f.lineInput());       // 26
  f.lineInput();                                       // 27
  DOORINFO.uploads = number32(f.lineInput());          // 28
  DOORINFO.downloads = number32(f.lineInput());        // 29
  DOORINFO.bytesDownloaded = number32(f.lineInput());  // 30
  DOORINFO.dailyLimitK = number32(f.lineInput());      // 31
  f.close();
  core.localMode = DOORINFO.comPort == 0 ? 1 : 0;
  return 0;
}

}  // namespace door

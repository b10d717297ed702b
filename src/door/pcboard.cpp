// PCBoard: PCBOARD.DAT, the 128-byte PCBOARD.SYS record and the caller's
// 400-byte record of the users file.
#include <cstring>

#include "door/bbsfiles.h"
#include "door/door.h"
#include "door/numbers.h"
#include "pc/errors.h"
#include "term/term.h"

namespace door {

namespace {

// Reads the board's configuration and then the caller from two binary records. readPcBoardConfig
// must come first: it sets usersPath, here the users file itself, and nodeNumber, which decides
// how that file is shared. readPcBoardDropFile loads pcbSys and takes userRecord from it, and only
// then can READPCBUSER find the caller's entry and copy it to userRec. When there is no such
// entry, the fields it would supply are left untouched and the read still succeeds.
constexpr size_t kPcbSysSize = 128;
constexpr size_t kUserRecordSize = 400;

uint8_t pcbSys[kPcbSysSize];
uint8_t userRec[kUserRecordSize];

std::string field(const uint8_t* rec, size_t offset, size_t width) {
  return std::string(reinterpret_cast<const char*>(rec) + offset, width);
}

std::string trimmed(const uint8_t* rec, size_t offset, size_t width) {
  // Only trailing blanks go; a NUL at the end stays and also keeps the blanks before it.
  std::string s = field(rec, offset, width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int16_t minusOneFlag(size_t offset) { return field(pcbSys, offset, 2) == "-1" ? 1 : 0; }

// YYMMDD as MM/DD/YY.
std::string pcbDate(size_t offset) {
  // This is six characters long whatever the bytes hold, so the fixed cuts below stay within the
  // string.
  std::string d = field(userRec, offset, 6);
  return d.substr(2, 2) + "/" + d.substr(4, 2) + "/" + d.substr(0, 2);
}

}  // namespace

int16_t readPcBoardConfig() {
  std::string name = DOORINFO.bbsPath + "\\PCBOARD.DAT";
  if (FILEMISSING(name) != 0) return 1;
  pc::File f = pc::File::open(name);
  std::string version = f.lineInput();
  if (version.find("14") == std::string::npos) {
    f.close();
    term::localWrite(core.crlf + "Wrong Version Of PCBOARD.DAT!" + core.crlf);
    core.configFile.reset();
    pc::closeAllFiles();
    pc::endProgram();
  }
  std::string sysop = f.lineInput();
  for (int i = 0; i < 24; ++i) f.lineInput();
  std::string extra = f.lineInput();
  f.lineInput();
  std::string users = f.lineInput();
  for (int i = 0; i < 60; ++i) f.lineInput();
  std::string line90 = f.lineInput();
  int16_t node = 0;
  if (line90 != "0") node = toInt16(leadingNumber(f.lineInput()));
  f.close();
  DOORINFO.sysopName = sysop;
  DOORINFO.extraPath = extra;
  DOORINFO.usersPath = users;
  DOORINFO.nodeNumber = node;
  return 0;
}

int16_t READPCBSYS() {
  std::string name = DOORINFO.bbsPath + "\\PCBOARD.SYS";
  if (FILEMISSING(name) != 0) return 1;
  pc::File f = pc::File::open(name);
  uint8_t buf[kPcbSysSize];
  size_t n = f.readAt(0, buf, sizeof buf);
  f.close();
  // A record cut short holds no caller: the door cannot start on it.
  if (n < kPcbSysSize) pc::fail(pc::err::kInputPastEnd);
  // The shared copy is replaced only after a full record has arrived, so a short read never leaves
  // it half filled.
  std::memcpy(pcbSys, buf, sizeof buf);
  return 0;
}

int16_t READPCBUSER() {
  if (FILEMISSING(DOORINFO.usersPath) != 0) return 1;
  if (DOORINFO.userRecord < 1) pc::fail(pc::err::kBadRecordNumber);
  pc::File f = pc::File::open(DOORINFO.usersPath,
                              DOORINFO.nodeNumber != 0 ? pc::Share::DenyNone : pc::Share::Compatibility);
  // Records count from 1: record 3 starts at byte 2 * 400 = 800.
  int64_t offset = int64_t(DOORINFO.userRecord - 1) * int64_t(kUserRecordSize);
  uint8_t buf[kUserRecordSize];
  size_t n = f.readAt(offset, buf, sizeof buf);
  f.close();
  // A users file that ends inside or before the record has no record for
  // this caller: as with a missing users file, the fields stay empty.
  if (n < kUserRecordSize) return 1;
  std::memcpy(userRec, buf, sizeof buf);
  return 0;
}

int16_t readPcBoardDropFile() {
  if (READPCBSYS() == 1) return 1;
  uint8_t port = pcbSys[125];
  DOORINFO.comPort = port >= '0' && port <= '9' ? int16_t(port - '0') : 0;
  if (field(pcbSys, 18, 5) == "Local") {
    DOORINFO.connectBaud = 2400;
    // Overrides the port digit taken from byte 125, which makes localMode 1 at the end.
    DOORINFO.comPort = 0;
  } else {
    DOORINFO.connectBaud = toInt32(leadingNumber(field(pcbSys, 18, 5)));
  }
  DOORINFO.dataBits = 8;
  DOORINFO.dteRate = toInt32(leadingNumber(field(pcbSys, 13, 5)));
  DOORINFO.displayOn = minusOneFlag(0);
  DOORINFO.printerOn = minusOneFlag(2);
  DOORINFO.pageBell = minusOneFlag(4);
  DOORINFO.callerAlarm = minusOneFlag(6);
  DOORINFO.userName = trimmed(pcbSys, 84, 25);
  takeCallerName();
  DOORINFO.password = trimmed(pcbSys, 40, 12);
  DOORINFO.minutesAllowed = le16(pcbSys + 109);
  DOORINFO.ansiOn = pcbSys[11] == 'Y' ? 1 : 0;
  DOORINFO.userRecord = le16(pcbSys + 23);
  DOORINFO.dailyLimitK = le16(pcbSys + 63);
  if (READPCBUSER() == 0) {
    DOORINFO.city = trimmed(userRec, 25, 24);
    DOORINFO.homePhone = trimmed(userRec, 74, 13);
    DOORINFO.businessPhone = trimmed(userRec, 61, 13);
    DOORINFO.securityLevel = userRec[107];
    DOORINFO.timesOn = le16(userRec + 108);
    DOORINFO.lastDate = pcbDate(87);
    DOORINFO.expireDate = pcbDate(185);
    DOORINFO.pageLength = userRec[110];
    DOORINFO.expertMode = userRec[98] == 'Y' ? 1 : 0;
    DOORINFO.uploads = le16(userRec + 111);
    DOORINFO.downloads = le16(userRec + 113);
    // An eight-byte MBF number: exponent byte 132 with 0x20 in byte 6 and zeros below is 1.25 *
    // 2^3 = 10.
    DOORINFO.bytesDownloaded = toInt32(mbfDouble(userRec + 208));
  }
  core.localMode = DOORINFO.comPort == 0 ? 1 : 0;
  return 0;
}

}  // namespace door

// PCBoard: PCBOARD.DAT, the 128-byte PCBOARD.SYS record and the caller's
// 400-byte record of the users file.
#include "door/core/bbsfiles.h"
#include "door/core/door.h"
#include "door/core/numbers.h"
#include "door/term/term.h"
#include "pc/errors.h"

namespace door {

namespace {

// Where the fields stand in PCBOARD.SYS (offset, and width of a text).
namespace sys {
constexpr size_t kDisplay = 0, kPrinter = 2, kPageBell = 4, kCallerAlarm = 6;  // "-1" or " 0"
constexpr size_t kGraphics = 11;                                               // 'Y' for ANSI
// The two rates lie side by side, bytes 13 to 17 and 18 to 22, and "Local" fills the five
// characters exactly.
constexpr size_t kDteRate = 13, kConnect = 18, kRateWidth = 5;                 // text; "Local"
constexpr size_t kUserRecord = 23;                                             // 16-bit
constexpr size_t kPassword = 40, kPasswordWidth = 12;
constexpr size_t kDailyLimitK = 63;  // 16-bit
constexpr size_t kUserName = 84, kUserNameWidth = 25;
constexpr size_t kMinutesAllowed = 109;  // 16-bit
constexpr size_t kComPort = 125;         // '0' to '9'
}  // namespace sys

// Where the fields stand in a record of the users file.
namespace user {
constexpr size_t kCity = 25, kCityWidth = 24;
constexpr size_t kBusinessPhone = 61, kHomePhone = 74, kPhoneWidth = 13;
constexpr size_t kLastDate = 87;                    // YYMMDD
constexpr size_t kExpert = 98;                      // 'Y'
constexpr size_t kSecurityLevel = 107;              // a byte
constexpr size_t kTimesOn = 108;                    // 16-bit
constexpr size_t kPageLength = 110;                 // a byte
constexpr size_t kUploads = 111, kDownloads = 113;  // 16-bit
constexpr size_t kExpireDate = 185;                 // YYMMDD
constexpr size_t kBytesDownloaded = 208;            // an MBF double
}  // namespace user

// Takes exactly width characters, blanks and NULs included; the caller must keep offset + width
// inside the record.
std::string field(const uint8_t* rec, size_t offset, size_t width) {
  return std::string(reinterpret_cast<const char*>(rec) + offset, width);
}

// Only trailing blanks come off, so an all-blank field gives an empty string.
std::string trimmed(const uint8_t* rec, size_t offset, size_t width) {
  std::string s = field(rec, offset, width);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int16_t minusOneFlag(const PcbSysRecord& pcbSys, size_t offset) {
  return field(pcbSys.data(), offset, 2) == "-1" ? 1 : 0;
}

// YYMMDD as MM/DD/YY.
std::string pcbDate(const PcbUserRecord& userRec, size_t offset) {
  std::string d = field(userRec.data(), offset, 6);
  return d.substr(2, 2) + "/" + d.substr(4, 2) + "/" + d.substr(0, 2);
}

}  // namespace

int16_t readPcBoardConfig() {
  std::string name = DOORINFO.bbsPath + "\\PCBOARD.DAT";
  if (FILEMISSING(name) != 0) return 1;
  pc::File f = pc::File::open(name);
  std::string version = f.lineInput();
  // "14" may stand anywhere in the first line. Without it the program ends here, so the caller of
  // this function sees a return of 1 only for a missing file.
  if (version.find("14") == std::string::npos) {
    f.close();
    pc::noteEnd(pc::EndReason::WrongVersion, 0, "PCBOARD.DAT");
    term::localWrite(core.crlf + "Wrong Version Of PCBOARD.DAT!" + core.crlf);
    closeAndEnd();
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
  // Stored only once all lines are read and the node number has converted, so a failure on the way
  // leaves the record as it was.
  DOORINFO.sysopName = sysop;
  DOORINFO.extraPath = extra;
  DOORINFO.usersPath = users;
  DOORINFO.nodeNumber = node;
  return 0;
}

int16_t READPCBSYS(PcbSysRecord& rec) {
  std::string name = DOORINFO.bbsPath + "\\PCBOARD.SYS";
  if (FILEMISSING(name) != 0) return 1;
  pc::File f = pc::File::open(name);
  size_t n = f.readAt(0, rec.data(), rec.size());
  f.close();
  // A record cut short holds no caller: the door cannot start on it.
  if (n < rec.size()) pc::fail(pc::err::kInputPastEnd);
  return 0;
}

int16_t READPCBUSER(PcbUserRecord& rec) {
  if (FILEMISSING(DOORINFO.usersPath) != 0) return 1;
  if (DOORINFO.userRecord < 1) pc::fail(pc::err::kBadRecordNumber);
  pc::File f =
      pc::File::open(DOORINFO.usersPath, DOORINFO.nodeNumber != 0 ? pc::Share::DenyNone : pc::Share::Compatibility);
  int64_t offset = int64_t(DOORINFO.userRecord - 1) * int64_t(rec.size());
  size_t n = f.readAt(offset, rec.data(), rec.size());
  f.close();
  // A users file that ends inside or before the record has no record for
  // this caller: as with a missing users file, the fields stay empty.
  if (n < rec.size()) return 1;
  return 0;
}

// The two records are locals so that nothing of one call is left for the
// next run of the door in the same process (see resetDoorState).
int16_t readPcBoardDropFile() {
  PcbSysRecord pcbSys{};
  if (READPCBSYS(pcbSys) == 1) return 1;
  uint8_t port = pcbSys[sys::kComPort];
  DOORINFO.comPort = port >= '0' && port <= '9' ? int16_t(port - '0') : 0;
  if (field(pcbSys.data(), sys::kConnect, sys::kRateWidth) == "Local") {
    DOORINFO.connectBaud = 2400;
    DOORINFO.comPort = 0;
  } else {
    DOORINFO.connectBaud = toInt32(leadingNumber(field(pcbSys.data(), sys::kConnect, sys::kRateWidth)));
  }
  DOORINFO.dataBits = 8;
  DOORINFO.dteRate = toInt32(leadingNumber(field(pcbSys.data(), sys::kDteRate, sys::kRateWidth)));
  DOORINFO.displayOn = minusOneFlag(pcbSys, sys::kDisplay);
  DOORINFO.printerOn = minusOneFlag(pcbSys, sys::kPrinter);
  DOORINFO.pageBell = minusOneFlag(pcbSys, sys::kPageBell);
  DOORINFO.callerAlarm = minusOneFlag(pcbSys, sys::kCallerAlarm);
  DOORINFO.userName = trimmed(pcbSys.data(), sys::kUserName, sys::kUserNameWidth);
  takeCallerName();
  DOORINFO.password = trimmed(pcbSys.data(), sys::kPassword, sys::kPasswordWidth);
  DOORINFO.minutesAllowed = le16(pcbSys.data() + sys::kMinutesAllowed);
  DOORINFO.ansiOn = pcbSys[sys::kGraphics] == 'Y' ? 1 : 0;
  DOORINFO.userRecord = le16(pcbSys.data() + sys::kUserRecord);
  DOORINFO.dailyLimitK = le16(pcbSys.data() + sys::kDailyLimitK);
  PcbUserRecord userRec{};
  if (READPCBUSER(userRec) == 0) {
    DOORINFO.city = trimmed(userRec.data(), user::kCity, user::kCityWidth);
    DOORINFO.homePhone = trimmed(userRec.data(), user::kHomePhone, user::kPhoneWidth);
    DOORINFO.businessPhone = trimmed(userRec.data(), user::kBusinessPhone, user::kPhoneWidth);
    DOORINFO.securityLevel = userRec[user::kSecurityLevel];
    DOORINFO.timesOn = le16(userRec.data() + user::kTimesOn);
    DOORINFO.lastDate = pcbDate(userRec, user::kLastDate);
    DOORINFO.expireDate = pcbDate(userRec, user::kExpireDate);
    DOORINFO.pageLength = userRec[user::kPageLength];
    DOORINFO.expertMode = userRec[user::kExpert] == 'Y' ? 1 : 0;
    DOORINFO.uploads = le16(userRec.data() + user::kUploads);
    DOORINFO.downloads = le16(userRec.data() + user::kDownloads);
    DOORINFO.bytesDownloaded = toInt32(mbfDouble(userRec.data() + user::kBytesDownloaded));
  }
  core.localMode = DOORINFO.comPort == 0 ? 1 : 0;
  return 0;
}

}  // namespace door

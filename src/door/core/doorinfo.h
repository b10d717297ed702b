// The door record and the shared values beside it: everything the door
// knows about the board, the caller and the call. One instance of each lives
// in static storage for the whole run, zero and empty at program start.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "pc/pc.h"

namespace door {

struct DoorRecord {
  int16_t comPort = 0;
  int16_t dataBits = 0;
  int16_t nodeNumber = 0;
  int16_t displayOn = 0;
  int16_t printerOn = 0;
  int16_t pageBell = 0;
  int16_t callerAlarm = 0;
  int16_t securityLevel = 0;
  int16_t minutesAllowed = 0;
  int16_t ansiOn = 0;
  int16_t pageLength = 0;
  int16_t expertMode = 0;
  int32_t connectBaud = 0;
  int32_t dteRate = 0;
  int32_t timesOn = 0;
  int32_t userRecord = 0;
  int32_t uploads = 0;
  int32_t downloads = 0;
  int32_t bytesDownloaded = 0;
  int32_t dailyLimitK = 0;
  std::string userName;
  std::string firstName;
  std::string lastName;
  std::string city;
  std::string homePhone;
  std::string businessPhone;
  std::string password;
  std::string lastDate;
  std::string expireDate;
  int16_t lowerCaseOk = 0;
  int16_t isPcBoard = 0;
  int16_t minutesLeft = 0;
  int16_t minutesAdjust = 0;
  std::string workText;
  std::string usersPath;
  std::string extraPath;
  std::string sysopName;
  std::string bbsPath;
  std::string bbsName;
  int32_t lastActivity = 0;
  int32_t now = 0;
  int32_t startTime = 0;
};

// What the door's routines keep between them that is neither the board's nor
// the caller's: the texts, the counters of the time warnings and the screen,
// and the configuration file while it is read.
struct CoreValues {
  int16_t localMode = 0;
  // Set before DOORINIT sets it: OPENCONFIG's message for a configuration
  // file that cannot be read comes first.
  std::string crlf = "\r\n";
  std::string expiredText;
  std::string warningText;
  std::string clearText;
  std::string logonTime;
  int16_t warnState = 0;
  int16_t lineCount = 0;
  int32_t intervalStart = 0;
  // The configuration file, open from OPENCONFIG until MAIN has read it.
  std::optional<pc::File> configFile;
};

extern DoorRecord DOORINFO;
extern CoreValues core;

}  // namespace door

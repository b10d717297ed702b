// DOOR32.SYS, and the DOOR.SYS made from a call any format but DOOR.SYS told.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "dropfile.h"
#include "fields.h"

namespace dropfile {

namespace {

constexpr size_t kDoor32Lines = 11;
constexpr long long kMinutesInADay = 24 * 60;

long long within(long long v, long long low, long long high) { return std::clamp(v, low, high); }
std::string number(long long v) { return std::to_string(v); }

bool openSocket(long long handle) {
  struct stat st;
  return handle >= 0 && handle <= INT_MAX && ::fstat(int(handle), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

Call parseDoor32(const std::string& file, const std::string& bytes, std::vector<std::string>* warnings) {
  std::vector<std::string> lines = textLines(file, bytes, kDoor32Lines, "DOOR32.SYS");
  auto warn = [&](const std::string& w) {
    if (warnings) warnings->push_back(file + ": " + w);
  };
  Call d;
  d.commType = int(wholeNumber(file, lines, 1, "comm type"));
  if (d.commType < 0 || d.commType > 2)
    throw Failure(file + ": line 1 (comm type) '" + lines[0] + "' is none of 0 (local), 1 (serial), 2 (telnet)");
  d.hasHandle = true;
  d.handle = wholeNumber(file, lines, 2, "comm or socket handle");
  if (d.commType != 0 && (d.handle < 0 || d.handle > 999999))
    throw Failure(file + ": line 2 (comm or socket handle) '" + lines[1] + "' is no descriptor number");
  d.baud = wholeNumber(file, lines, 3, "baud rate");
  if (d.baud < 0) throw Failure(file + ": line 3 (baud rate) '" + lines[2] + "' is below 0");
  d.bbsId = trimmed(lines[3]);
  d.userRecord = wholeNumber(file, lines, 5, "user record");
  d.realName = trimmed(lines[5]);
  d.alias = trimmed(lines[6]);
  d.security = wholeNumber(file, lines, 8, "security level");
  d.minutesLeft = wholeNumber(file, lines, 9, "time left");
  if (d.minutesLeft < 0) throw Failure(file + ": line 9 (time left) '" + lines[8] + "' is below 0");
  d.emulation = wholeNumber(file, lines, 10, "emulation");
  d.node = wholeNumber(file, lines, 11, "node number");
  d.nodeKnown = true;

  // WWIV (line 4 "WWIV 5.9.0") writes two lines wrong, always the same way:
  // line 9 is 60 times the minutes left (seconds), and on Linux line 1 is 0
  // (local) for every call, a telnet caller's included, whose socket line 2
  // still gives.
  const bool wwiv = ::strncasecmp(d.bbsId.c_str(), "WWIV", 4) == 0;
  const std::string given = "line 9 (time left) '" + lines[8] + "'";
  if (wwiv && d.minutesLeft % 60 == 0) {
    d.minutesLeft /= 60;
    warn(given + ": WWIV writes seconds there: taken as " + number(d.minutesLeft) + " minutes");
  } else if (wwiv) {
    warn(given + ": WWIV writes seconds there, but this is no whole number of minutes: taken as minutes");
  } else if (d.minutesLeft > kMinutesInADay) {
    warn(given + ": more than a day in minutes (a board that writes seconds?): taken as minutes");
  }
  if (wwiv && d.commType == 0 && d.handle > 0) {
    if (openSocket(d.handle)) {
      d.commType = 2;
      warn("line 1 (comm type) '" + lines[0] + "': WWIV says local for every call; line 2's handle " +
           number(d.handle) + " is an open socket here: taken as a telnet call");
    } else {
      warn("line 1 (comm type) '" + lines[0] + "': WWIV says local for every call, and line 2's handle " +
           number(d.handle) + " is no open socket here: taken as a local call");
    }
  }
  return d;
}

DoorSys doorSysFromCall(const Call& d, const std::string& file, const Choices& c) {
  // The door reads these into 16-bit (security, minutes, node) and 32-bit
  // (rates, record) numbers: larger values are brought within.
  const long long minutes = within(d.minutesLeft, -32768, 32767);
  const long long baud = within(d.baud, 0, 2147483647);
  const long long node = c.node > 0 ? c.node : d.nodeKnown ? d.node : 1;
  const long long pageLength = c.pageLengthGiven || d.pageLength < 0 ? c.pageLength : within(d.pageLength, 0, 32767);
  std::string name = c.alias ? d.alias : d.realName;
  if (name.empty()) name = c.alias ? d.realName : d.alias;
  char callTime[8];
  std::snprintf(callTime, sizeof callTime, "%02d:%02d", c.now.tm_hour % 100, c.now.tm_min % 100);

  DoorSys out;
  out.file = file;
  out.port = d.commType == 0 ? 0 : d.port;
  out.rateSource = d.baudFrom;
  out.lines = {
      "COM" + number(out.port) + ":",       // 1 port
      number(baud),                         // 2 connect rate
      "8",                                  // 3 data bits
      number(within(node, -32768, 32767)),  // 4 node
      number(baud),                         // 5 DTE rate
      "Y",
      "N",
      "Y",
      "Y",   // 6-9 screen, printer, page bell, caller alarm
      name,  // 10 the caller's name
      "",
      "",
      "",
      "",                                         // 11-14 city, phones, password
      number(within(d.security, -32768, 32767)),  // 15 security level
      "0",                                        // 16 times on
      "",                                         // 17 last date called
      number(minutes * 60),                       // 18 seconds left
      number(minutes),                            // 19 minutes left
      d.emulation <= 0 ? "NG" : "GR",             // 20 graphics
      number(pageLength),                         // 21 page length
      "N",                                        // 22 expert mode
      "",
      "",                                                         // 23-24 conferences
      "",                                                         // 25 expiry date
      number(within(d.userRecord, -2147483648LL, 2147483647LL)),  // 26 user record
      "",                                                         // 27 default protocol
      "0",
      "0",
      "0",
      "9999",   // 28-31 uploads, downloads, K today, K limit
      "",       // 32 birth date
      c.users,  // 33 the users directory
      "",       // 34 GEN directory
      c.sysop,  // 35 the sysop's name
      d.alias,  // 36 the caller's alias
      "",       // 37 event time
      "Y",
      "N",
      "Y",  // 38-40 error-free, ANSI in NG, record locking
      "7",
      "0",       // 41-42 colour, time credits
      "",        // 43 last new-files scan
      callTime,  // 44 time of this call
      "",        // 45 time of the last call
      "0",
      "0",
      "0",
      "0",  // 46-49 files and K counters
      "",   // 50 comment
      "0",
      "0",  // 51-52 doors opened, messages left
  };
  return out;
}

}  // namespace dropfile

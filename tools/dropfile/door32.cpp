// DOOR32.SYS, and the DOOR.SYS made from it.
#include <algorithm>
#include <cstdio>

#include "dropfile.h"

namespace dropfile {

namespace {

constexpr size_t kDoor32Lines = 11;

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

long long integer(const std::string& file, const std::vector<std::string>& lines, size_t line, const char* meaning) {
  std::string t = trimmed(lines[line - 1]);
  size_t i = t.empty() || (t[0] != '-' && t[0] != '+') ? 0 : 1;
  bool ok = i < t.size() && t.size() - i <= 18 && t.find_first_not_of("0123456789", i) == std::string::npos;
  if (!ok)
    throw Failure(file + ": line " + std::to_string(line) + " (" + meaning + ") '" + lines[line - 1] +
                  "' is not a number");
  return std::stoll(t);
}

long long within(long long v, long long low, long long high) { return std::clamp(v, low, high); }
std::string number(long long v) { return std::to_string(v); }

}  // namespace

Door32 parseDoor32(const std::string& file, const std::string& bytes) {
  std::vector<std::string> lines = splitLines(bytes);
  if (lines.size() < kDoor32Lines)
    throw Failure(file + ": " + std::to_string(lines.size()) + " lines, DOOR32.SYS has " +
                  std::to_string(kDoor32Lines));
  Door32 d;
  d.commType = int(integer(file, lines, 1, "comm type"));
  if (d.commType < 0 || d.commType > 2)
    throw Failure(file + ": line 1 (comm type) '" + lines[0] + "' is none of 0 (local), 1 (serial), 2 (telnet)");
  d.handle = integer(file, lines, 2, "comm or socket handle");
  if (d.commType != 0 && (d.handle < 0 || d.handle > 999999))
    throw Failure(file + ": line 2 (comm or socket handle) '" + lines[1] + "' is no descriptor number");
  d.baud = integer(file, lines, 3, "baud rate");
  if (d.baud < 0) throw Failure(file + ": line 3 (baud rate) '" + lines[2] + "' is below 0");
  d.bbsId = trimmed(lines[3]);
  d.userRecord = integer(file, lines, 5, "user record");
  d.realName = trimmed(lines[5]);
  d.alias = trimmed(lines[6]);
  d.security = integer(file, lines, 8, "security level");
  d.minutesLeft = integer(file, lines, 9, "time left");
  d.emulation = integer(file, lines, 10, "emulation");
  d.node = integer(file, lines, 11, "node number");
  return d;
}

DoorSys doorSysFromDoor32(const Door32& d, const std::string& file, const Door32Choices& c) {
  // The door reads these into 16-bit (security, minutes, node) and 32-bit
  // (rates, record) numbers: larger values are brought within.
  const long long minutes = within(d.minutesLeft, -32768, 32767);
  const long long baud = within(d.baud, 0, 2147483647);
  std::string name = c.alias ? d.alias : d.realName;
  if (name.empty()) name = c.alias ? d.realName : d.alias;
  char callTime[8];
  std::snprintf(callTime, sizeof callTime, "%02d:%02d", c.now.tm_hour % 100, c.now.tm_min % 100);

  DoorSys out;
  out.file = file;
  out.port = d.commType == 0 ? 0 : 1;
  out.rateSource = "line 3";
  out.lines = {
      out.port == 0 ? "COM0:" : "COM1:",      // 1 port
      number(baud),                           // 2 connect rate
      "8",                                    // 3 data bits
      number(within(d.node, -32768, 32767)),  // 4 node
      number(baud),                           // 5 DTE rate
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
      number(c.pageLength),                       // 21 page length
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

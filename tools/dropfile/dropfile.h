// yarvex-dropfile: a board's drop file turned into the DOOR.SYS (and, when
// asked, the ZELBBS.CNF) the door reads. A program beside the door: of the
// door's code it has only how the door reads a number (pc::val) and a line
// form (host::parseLineForm), so that it takes what the door takes.
#pragma once
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "door/core/zelbbs_layout.h"
#include "pc/uart_registers.h"

namespace dropfile {

// A reason to stop: one line for standard error, exit status 2.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What kind of line the door runs the caller on: the rate only matters on a tty.
enum class LineKind { Socket, Stdio, Tty };
// The kind of a line form the door takes; throws Failure naming `what` (the
// option it came from) for one the door would refuse.
LineKind lineKind(const std::string& form, const std::string& what);

// Why a call failed, as a refusal says it ("no such file", "permission
// denied"): errno's text in lower case, a few said more plainly.
std::string reason(int error);

// The rates the door's UART divisor table holds (pc::uart::kRates).
constexpr int32_t kTopRate = pc::uart::kRates.back();
bool uartRate(int32_t rate);
std::string uartRateList();  // "300, 1200, ... or 38400"

// A drop file's bytes (at most 64 KiB), and its text lines as the door reads
// them: CR, LF or CR LF end a line, Ctrl-Z ends the text. `label` names the
// file in a refusal ("--doorsys PATH"). Only a regular file is read: a FIFO
// or a device is refused without waiting for a writer.
std::string readDropFile(const std::string& path, const std::string& label);
std::vector<std::string> splitLines(const std::string& bytes);

constexpr size_t kDoorSysLines = 52;  // what is written
constexpr size_t kDoorSysRead = 31;   // what the door needs

// DOOR.SYS as it will be written: 52 lines, without their line ends.
struct DoorSys {
  std::vector<std::string> lines;
  int port = 0;            // 0 local, else the COMn: of line 1
  std::string file;        // the drop file, for messages ("--doorsys PATH")
  std::string rateSource;  // where the DTE rate came from, for messages
};

// A board's DOOR.SYS: 31 lines at least, the numbers the door reads within
// its 16- and 32-bit fields. Cut or padded (empty lines) to 52.
DoorSys parseDoorSys(const std::string& file, const std::string& bytes);

// The door's reading of line 1 (the digit after "COM", else 0 = local).
int portOf(const std::string& line1);

// The connect rate (line 2) and the DTE rate (line 5, N = line 2, Y = 19200)
// as the door reads them.
int32_t connectRate(const DoorSys& d);
int32_t dteRate(const DoorSys& d);

// Brings the rate lines into what the door serves on the given line (a
// local call counts as a socket: the rate means nothing there). `known` is
// false when the line form is not known. Throws Failure on a tty whose rate
// the UART cannot be set to, and when the rate needs changing on a line
// whose form is not known.
void fitRates(DoorSys& d, bool known, LineKind kind, const std::string& form);

std::string doorSysBytes(const DoorSys& d);

// A call as a drop file other than DOOR.SYS tells it: what the DOOR.SYS the
// door reads is made from (doorSysFromCall).
struct Call {
  int commType = 0;        // 0 local, 1 serial, 2 telnet
  int port = 1;            // the COM port of a call that is not local (1 or 2)
  bool hasHandle = false;  // DOOR32.SYS: line 2 is the line's handle
  long long handle = 0;
  long long baud = 0;
  std::string baudFrom = "line 3";  // where the rate came from, for messages
  std::string bbsId;
  long long userRecord = 0;
  std::string realName, alias;
  long long security = 0, minutesLeft = 0, emulation = 0, node = 0;
  bool nodeKnown = false;     // the file says the node (else --node, or 1)
  long long pageLength = -1;  // the caller's screen length, -1 when the file does not say
  std::string sysop;          // the sysop's name, when the file gives it
};
using Door32 = Call;
// What DOOR32.SYS says: the call, and the warnings its reading gave (WWIV's
// known misstatements: line 1 "local" for a telnet caller, line 9 seconds).
Call parseDoor32(const std::string& file, const std::string& bytes, std::vector<std::string>* warnings = nullptr);

// What the drop file does not say.
struct Choices {
  std::string sysop;  // CP437 bytes
  std::string users;  // the users directory, CP437 bytes
  int pageLength = 23;
  bool pageLengthGiven = false;  // --page-length: over what the file says
  bool alias = false;            // the handle as the caller's name
  int node = 0;                  // --node, 0 when not given
  std::tm now{};
};
using Door32Choices = Choices;
DoorSys doorSysFromCall(const Call& d, const std::string& file, const Choices& c);
inline DoorSys doorSysFromDoor32(const Call& d, const std::string& file, const Choices& c) {
  return doorSysFromCall(d, file, c);
}

// A drop file read: the DOOR.SYS to write, and what it told.
struct Reading {
  DoorSys doorSys;
  bool fromCall = false;  // made from a Call (every format but DOOR.SYS)
  Call call;
  std::string sysop;  // the sysop's name the file gives, "" none
  std::vector<std::string> warnings;
};

// A drop-file format: the names it goes by, its reader, what it tells.
// Adding a format is adding one entry to formats().
struct Format {
  const char* name;     // as a sysop writes it: "DORINFOx.DEF"
  const char* pattern;  // the file name, any case: '#' one digit
  // `file` names the file in messages; `base` is its name without the directory.
  Reading (*read)(const std::string& file, const std::string& base, const std::string& bytes);
  bool tellsNode;     // a --node given for it is refused, the file says the node
  const char* tells;  // what it gives the door, for --help
};
const std::vector<Format>& formats();
// The format a file's name says (any case), or nullptr.
const Format* formatNamed(const std::string& path);
std::string formatList();  // "DOOR.SYS, DOOR32.SYS, ... or SFDOORS.DAT"

// The text lines of a drop file other than DOOR.SYS: refuses a file with
// fewer than `least` lines, a NUL byte or a line longer than kLongestLine,
// naming the file and the line.
constexpr size_t kLongestLine = 1024;
std::vector<std::string> textLines(const std::string& file, const std::string& bytes, size_t least, const char* format);

// UTF-8 text (a command-line value) in code page 437; throws Failure naming `what`.
std::string toCp437(const std::string& utf8, const std::string& what);

// The ZELBBS.CNF record (door/core/zelbbs_layout.h): the sysop, blanks, the
// further path, the users directory, each filled with blanks. Throws
// Failure naming the value that does not fit.
std::string zelbbsRecord(const std::string& sysop, const std::string& extra, const std::string& users);

}  // namespace dropfile

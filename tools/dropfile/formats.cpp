// The drop-file formats the adapter reads: one table, each entry a name
// pattern, a reader and what it tells. Every reader but DOOR.SYS's gives a
// Call, which doorSysFromCall makes the door's DOOR.SYS.
#include <strings.h>

#include <cctype>

#include "dropfile.h"
#include "fields.h"

namespace dropfile {

namespace {

// Turns the text drop files of several boards into one Reading. formatNamed picks a table entry by
// the file's name, and the entry's reader takes the bytes. A reader calls textLines first, with
// the number of lines it needs; that check is what lets the field helpers index a 1-based line
// without looking at the size again. The helpers return a value or throw Failure through wrong(),
// so a reader gives either a complete Reading or none. The DOOR.SYS reader fills Reading::doorSys
// itself, while the others set fromCall and fill Reading::call.
std::string lineText(size_t line) { return "line " + std::to_string(line); }

// Does not return, so callers need no value after it. `line` is 1-based and must exist in `lines`;
// it is quoted as it stands in the file, blanks included.
[[noreturn]] void wrong(const std::string& file, const std::vector<std::string>& lines, size_t line,
                        const char* meaning, const std::string& expected) {
  throw Failure(file + ": " + lineText(line) + " (" + meaning + ") '" + lines[line - 1] + "' is not " + expected);
}

// One of two words (any case), as a yes or a no.
bool either(const std::string& file, const std::vector<std::string>& lines, size_t line, const char* meaning,
            const char* yes, const char* no) {
  // Anything but the two words, an empty line included, is refused and not taken as a no.
  const std::string t = trimmed(lines[line - 1]);
  if (::strcasecmp(t.c_str(), yes) == 0) return true;
  if (::strcasecmp(t.c_str(), no) == 0) return false;
  wrong(file, lines, line, meaning, std::string(yes) + " or " + no);
}

// "COM1", "COM1:" or "1": the port's number.
int comPort(const std::string& file, const std::vector<std::string>& lines, size_t line) {
  std::string t = trimmed(lines[line - 1]);
  // The prefix and the colon are optional, and one digit must remain: "com2:" becomes "2", while
  // "COM" and "COM10" are refused. "COM5" passes here and is refused by servedPort.
  if (t.size() >= 3 && ::strncasecmp(t.c_str(), "COM", 3) == 0) t = t.substr(3);
  if (!t.empty() && t.back() == ':') t.pop_back();
  if (t.size() != 1 || t[0] < '0' || t[0] > '9') wrong(file, lines, line, "COM port", "COM0, COM1 or COM2");
  return t[0] - '0';
}

// A call's port: the door serves COM1: and COM2:.
void servedPort(Call& call, int port, const std::string& file, const std::vector<std::string>& lines, size_t line) {
  // Port 0 is refused here as well, so a reader for which 0 means a local call must test for it
  // first.
  if (port < 1 || port > 2)
    throw Failure(file + ": " + lineText(line) + " '" + lines[line - 1] +
                  "' names a port the door does not serve (COM1 or COM2, COM0 for a local call)");
  call.port = port;
}

// The outer trim drops the joining blank when one part is empty: "SYSOP" and "" give "SYSOP", not
// "SYSOP ".
std::string joined(const std::string& a, const std::string& b) { return trimmed(trimmed(a) + " " + trimmed(b)); }

Reading fromDoorSys(const std::string& file, const std::string&, const std::string& bytes) {
  textLines(file, bytes, 0, "DOOR.SYS");  // no NUL, no line beyond kLongestLine; the count is parseDoorSys's
  Reading r;
  r.doorSys = parseDoorSys(file, bytes);
  // parseDoorSys has padded the lines to 52, so index 34 exists even for a file of 31 lines and
  // then gives an empty name. A name longer than the record's field is cut to its width.
  r.sysop = r.doorSys.lines[34].substr(0, door::zelbbs::kSysopWidth);  // line 35, the sysop's name
  return r;
}

Reading fromDoor32(const std::string& file, const std::string&, const std::string& bytes) {
  Reading r;
  r.fromCall = true;
  r.call = parseDoor32(file, bytes, &r.warnings);
  return r;
}

// RBBS's and QuickBBS's DORINFOx.DEF: x is the node (1-9) on boards that
// number them so; WWIV writes dorinfo1.def on every node.
Reading fromDorinfo(const std::string& file, const std::string& base, const std::string& bytes) {
  const auto lines = textLines(file, bytes, 12, "DORINFOx.DEF");
  Reading r;
  r.fromCall = true;
  Call& c = r.call;
  c.bbsId = trimmed(lines[0]);
  r.sysop = joined(lines[1], lines[2]);
  const int port = comPort(file, lines, 4);
  // COM0 marks a local call; the port then keeps its default, and doorSysFromCall writes COM0:
  // because commType is 0.
  c.commType = port == 0 ? 0 : 1;
  if (port != 0) servedPort(c, port, file, lines, 4);
  c.baud = leadingCount(file, lines, 5, "baud rate");
  c.baudFrom = "line 5";
  // The file has one name, so it serves as both; choosing the alias or the real name then makes no
  // difference.
  c.realName = c.alias = joined(lines[6], lines[7]);
  c.emulation = count(file, lines, 10, "graphics");
  c.security = count(file, lines, 11, "security level");
  c.minutesLeft = count(file, lines, 12, "minutes left");
  // The eighth character of the name: DORINFO3.DEF gives node 3. DORINFO0.DEF gives 0, which
  // counts as not known, so doorSysFromCall falls back to 1 when no node is chosen.
  const char digit = base.size() > 7 ? base[7] : '0';
  c.node = digit - '0';
  c.nodeKnown = c.node > 0;
  return r;
}

// WWIV's own CHAIN.TXT.
Reading fromChain(const std::string& file, const std::string&, const std::string& bytes) {
  const auto lines = textLines(file, bytes, 21, "CHAIN.TXT");
  Reading r;
  r.fromCall = true;
  Call& c = r.call;
  c.userRecord = count(file, lines, 1, "user number");
  c.alias = trimmed(lines[1]);
  c.realName = trimmed(lines[2]);
  c.pageLength = count(file, lines, 10, "screen lines");
  c.security = count(file, lines, 11, "security level");
  c.emulation = either(file, lines, 14, "ANSI", "1", "0") ? 1 : 0;
  const bool remote = either(file, lines, 15, "remote", "1", "0");
  // The seconds may carry a fraction, and a begun minute is dropped: "3599.00" gives 3599 seconds,
  // so 59 minutes.
  c.minutesLeft = wholePart(file, lines, 16, "seconds left") / 60;
  if (c.minutesLeft < 0) wrong(file, lines, 16, "seconds left", "0 or more");
  c.baud = count(file, lines, 20, "baud rate");
  c.baudFrom = "line 20";
  c.commType = remote ? 1 : 0;
  if (remote) servedPort(c, comPort(file, lines, 21), file, lines, 21);
  if (lines.size() >= 22) c.bbsId = trimmed(lines[21]);
  if (lines.size() >= 23) r.sysop = trimmed(lines[22]);
  return r;
}

// Wildcat!'s CALLINFO.BBS.
Reading fromCallinfo(const std::string& file, const std::string&, const std::string& bytes) {
  const auto lines = textLines(file, bytes, 31, "CALLINFO.BBS");
  Reading r;
  r.fromCall = true;
  Call& c = r.call;
  c.realName = c.alias = trimmed(lines[0]);
  // Line 2 is a code; line 31, the port's rate, says it in full.
  static constexpr long long kCodes[] = {2400, 300, 1200, 9600, 19200, 0};
  const long long code = count(file, lines, 2, "baud code");
  if (code > 5) wrong(file, lines, 2, "baud code", "0 to 5");
  c.security = count(file, lines, 4, "security level");
  c.minutesLeft = count(file, lines, 5, "minutes left");
  c.emulation = either(file, lines, 6, "colour", "COLOR", "MONO") ? 1 : 0;
  c.userRecord = count(file, lines, 8, "user record");
  c.pageLength = count(file, lines, 23, "lines per page");
  const bool remote = either(file, lines, 28, "local or remote", "REMOTE", "LOCAL");
  c.commType = remote ? 1 : 0;
  if (remote) servedPort(c, comPort(file, lines, 29), file, lines, 29);
  c.baud = count(file, lines, 31, "port speed");
  c.baudFrom = "line 31";
  if (c.baud == 0 && kCodes[code] != 0) {
    c.baud = kCodes[code];
    c.baudFrom = "line 2";
  }
  if (lines.size() >= 35) {
    c.node = count(file, lines, 35, "node");
    c.nodeKnown = c.node > 0;
  }
  return r;
}

// Spitfire's SFDOORS.DAT.
Reading fromSfdoors(const std::string& file, const std::string&, const std::string& bytes) {
  const auto lines = textLines(file, bytes, 24, "SFDOORS.DAT");
  Reading r;
  r.fromCall = true;
  Call& c = r.call;
  c.userRecord = count(file, lines, 1, "user number");
  c.realName = c.alias = trimmed(lines[1]);
  c.baud = count(file, lines, 5, "baud rate");
  c.baudFrom = "line 5";
  const long long port = count(file, lines, 6, "COM port");
  c.commType = port == 0 ? 0 : 1;
  // count() allows 18 digits, more than an int holds. Cutting to 9 makes the conversion exact and
  // still lands outside 1 and 2, so servedPort refuses it and quotes the line as written.
  if (port != 0) servedPort(c, int(std::min(port, 9LL)), file, lines, 6);
  c.minutesLeft = count(file, lines, 7, "minutes left");
  c.emulation = either(file, lines, 10, "ANSI", "TRUE", "FALSE") ? 1 : 0;
  c.security = count(file, lines, 11, "security level");
  c.node = count(file, lines, 24, "node");
  c.nodeKnown = c.node > 0;
  return r;
}

// Only the name is raised to capitals, so a pattern must be written in capitals to match. The
// whole name has to fit: "door.sys" matches DOOR.SYS, "door.sys.bak" does not, as characters are
// left over at the end. The unsigned char matters because isdigit and toupper are undefined for
// negative values.
bool matches(const std::string& name, const char* pattern) {
  size_t i = 0;
  for (; pattern[i] != '\0'; ++i) {
    if (i >= name.size()) return false;
    const unsigned char n = static_cast<unsigned char>(name[i]);
    if (pattern[i] == '#' ? !std::isdigit(n) : std::toupper(n) != pattern[i]) return false;
  }
  return i == name.size();
}

}  // namespace

// The table is built once, at the first call, and lives until the program ends, so the pointers
// formatNamed returns stay valid.
const std::vector<Format>& formats() {
  // DOOR.SYS and DOOR32.SYS first and in this order: --doorsys and --door32 take them by place.
  static const std::vector<Format> table = {
      {"DOOR.SYS", "DOOR.SYS", fromDoorSys, true, "everything the door reads; its lines are kept"},
      {"DOOR32.SYS", "DOOR32.SYS", fromDoor32, true, "names, security, minutes, node, rate, ANSI, the line's handle"},
      {"DORINFOx.DEF", "DORINFO#.DEF", fromDorinfo, false,
       "name, security, minutes, COM port, rate, ANSI, the sysop; the node is x"},
      {"CHAIN.TXT", "CHAIN.TXT", fromChain, false,
       "names, security, seconds left, COM port, rate, ANSI, screen lines, the sysop; no node"},
      {"CALLINFO.BBS", "CALLINFO.BBS", fromCallinfo, true,
       "name, security, minutes, COM port, rate, colour, lines per page, node (line 35)"},
      {"SFDOORS.DAT", "SFDOORS.DAT", fromSfdoors, true, "name, security, minutes, COM port, rate, ANSI, node"},
  };
  return table;
}

const Format* formatNamed(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string base = path.substr(path.rfind('/') + 1);
  for (const Format& f : formats())
    if (matches(base, f.pattern)) return &f;
  return nullptr;
}

std::string formatList() {
  std::string s;
  const auto& all = formats();
  for (size_t i = 0; i < all.size(); ++i)
    s += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + std::string(all[i].name);
  return s;
}

// NUL bytes and overlong lines are looked for before the count, so a binary file is refused as
// such and not as one with too few lines. What follows a Ctrl-Z is not checked, since splitLines
// drops it.
std::vector<std::string> textLines(const std::string& file, const std::string& bytes, size_t least,
                                   const char* format) {
  std::vector<std::string> lines = splitLines(bytes);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find('\0') != std::string::npos)
      throw Failure(file + ": line " + std::to_string(i + 1) + " holds a NUL byte: a binary file, no " + format);
    if (lines[i].size() > kLongestLine)
      throw Failure(file + ": line " + std::to_string(i + 1) + " is " + std::to_string(lines[i].size()) +
                    " bytes long, more than a " + format + " line has (" + std::to_string(kLongestLine) + ")");
  }
  // Extra lines pass for DOOR32.SYS too; only the wording of the refusal differs.
  if (lines.size() < least)
    throw Failure(file + ": " + std::to_string(lines.size()) + " lines, " + format + " has " + std::to_string(least) +
                  (std::string(format) == "DOOR32.SYS" ? "" : " at least"));
  return lines;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

long long wholeNumber(const std::string& file, const std::vector<std::string>& lines, size_t line,
                      const char* meaning) {
  std::string t = trimmed(lines[line - 1]);
  size_t i = t.empty() || (t[0] != '-' && t[0] != '+') ? 0 : 1;
  // Something must follow the sign, so "+" and "-" alone are refused, as is an empty line. A
  // number of 18 digits fits a long long, so stoll below cannot overflow.
  bool ok = i < t.size() && t.size() - i <= 18 && t.find_first_not_of("0123456789", i) == std::string::npos;
  if (!ok) wrong(file, lines, line, meaning, "a number");
  return std::stoll(t);
}

long long wholePart(const std::string& file, const std::vector<std::string>& lines, size_t line, const char* meaning) {
  std::string t = trimmed(lines[line - 1]);
  size_t dot = t.find('.');
  if (dot != std::string::npos) {
    // The fraction must be digits or empty: "12." passes, "12.5x" does not. It is then cut off,
    // not rounded: "99.9" gives 99.
    if (t.find_first_not_of("0123456789", dot + 1) != std::string::npos) wrong(file, lines, line, meaning, "a number");
    t = t.substr(0, dot);
    // A bare fraction has a whole part of 0: ".5" becomes "0" and "-.5" becomes "-0", which
    // wholeNumber would otherwise refuse as having no digits.
    if (t.empty() || t == "-" || t == "+") t += "0";
  }
  std::vector<std::string> one = {t};
  try {
    return wholeNumber(file, one, 1, meaning);
  } catch (const Failure&) {
    wrong(file, lines, line, meaning, "a number");
  }
}

long long count(const std::string& file, const std::vector<std::string>& lines, size_t line, const char* meaning) {
  long long v = wholeNumber(file, lines, line, meaning);
  if (v < 0) wrong(file, lines, line, meaning, "0 or more");
  return v;
}

long long leadingCount(const std::string& file, const std::vector<std::string>& lines, size_t line,
                       const char* meaning) {
  std::string t = trimmed(lines[line - 1]);
  // When the line is digits to its end this is npos, and substr takes it whole. "19200,N,8,1"
  // gives 19200; a sign in front leaves no digits and is refused.
  size_t end = t.find_first_not_of("0123456789");
  std::vector<std::string> one = {t.substr(0, end)};
  if (one[0].empty() || one[0].size() > 18) wrong(file, lines, line, meaning, "a number");
  return std::stoll(one[0]);
}

}  // namespace dropfile

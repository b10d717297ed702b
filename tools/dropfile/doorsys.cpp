// DOOR.SYS: reading a board's file as the door does, and its rate lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dropfile.h"
#include "host/line_form.h"
#include "pc/pc.h"

namespace dropfile {

namespace {

constexpr size_t kMaxDropFile = 64 * 1024;

// The door's reading of a number (BASIC's VAL).
double leadingNumber(const std::string& s) { return pc::val(s); }

struct NumberField {
  size_t line;  // 1-based
  const char* meaning;
  bool wide;  // 32-bit, else 16-bit
};

// The numbers the door reads from DOOR.SYS, and the width it reads them into.
constexpr NumberField kNumbers[] = {{2, "connect rate", true},         {3, "data bits", false},
                                    {4, "node number", false},         {5, "DTE rate", true},
                                    {15, "security level", false},     {16, "times on", true},
                                    {19, "minutes left", false},       {21, "page length", false},
                                    {26, "user record", true},         {28, "uploads", true},
                                    {29, "downloads", true},           {30, "kilobytes downloaded", true},
                                    {31, "daily kilobyte limit", true}};

// The door's rounding (half to even) and range check of a number field.
bool fits(double v, bool wide) {
  // Rounding comes before the range check: 32767.4 fits 16 bits as 32767, while 32767.5 rounds to
  // 32768 and is refused. A NaN fails both comparisons and so does not fit.
  double r = std::nearbyint(v);
  return wide ? r >= -2147483648.0 && r <= 2147483647.0 : r >= -32768.0 && r <= 32767.0;
}

// The cast is defined only for a value that fits 32 bits, so the line must have passed fits() or
// been written from a clamped number.
int32_t number32(const std::string& s) { return int32_t(std::nearbyint(leadingNumber(s))); }

// Only a capital N in the first column counts; " N" or "n" is read as a number instead.
bool dteIsConnectRate(const std::string& line5) { return !line5.empty() && line5[0] == 'N'; }

// The highest table rate not above the given one: 57600 gives 38400, 500 gives 300. A rate below
// the whole table, 0 included, gives the first entry. The loop keeps the last match, so kRates
// must stay in ascending order.
int32_t servableRate(int32_t rate) {
  if (rate >= kTopRate) return kTopRate;
  int32_t best = pc::uart::kRates[0];
  for (int32_t r : pc::uart::kRates)
    if (r <= rate) best = r;
  return best;
}

}  // namespace

bool uartRate(int32_t rate) {
  return std::find(std::begin(pc::uart::kRates), std::end(pc::uart::kRates), rate) != std::end(pc::uart::kRates);
}

std::string uartRateList() {
  std::string s;
  size_t n = std::size(pc::uart::kRates);
  for (size_t i = 0; i < n; ++i) s += (i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::to_string(pc::uart::kRates[i]);
  return s;
}

// The door's own parser refuses bad forms first; what is neither tty nor stdio after that counts
// as a socket.
LineKind lineKind(const std::string& form, const std::string& what) {
  host::LineForm line;
  std::string why;
  if (!host::parseLineForm(form, line, &why)) throw Failure(what + " " + form + ": " + why);
  if (line.kind == "tty") return LineKind::Tty;
  if (line.kind == "stdio") return LineKind::Stdio;
  return LineKind::Socket;
}

std::string reason(int error) {
  switch (error) {
    case ENOENT: return "no such file";
    case EACCES: return "permission denied";
    case EISDIR: return "a directory, not a file";
    case ENOTDIR: return "a part of the path is not a directory";
    default: break;
  }
  std::string text = std::strerror(error);
  // The text follows "label: " within a line, so its first letter is made small.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::string readDropFile(const std::string& path, const std::string& label) {
  // Non-blocking: a FIFO with no writer would hold the open for good.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw Failure(label + ": " + reason(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is kept before close(), which may overwrite it.
    int e = errno;
    ::close(fd);
    throw Failure(label + ": " + reason(e));
  }
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Failure(label + ": " + (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file") + ", no drop file");
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw Failure(label + ": " + reason(e));
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
    // Checked after each block, so a file that grows while it is read cannot fill memory: at most
    // 8 KiB beyond the limit is held. Exactly 64 KiB is accepted.
    if (bytes.size() > kMaxDropFile) {
      ::close(fd);
      throw Failure(label + ": larger than 64 KiB, no drop file");
    }
  }
  ::close(fd);
  return bytes;
}

// A line end closes a line and does not open another: "a\r\nb\r\n" gives two lines, "a\r\n\r\n"
// gives "a" and an empty one. A last line without a line end still counts.
std::vector<std::string> splitLines(const std::string& bytes) {
  size_t end = std::min(bytes.find('\x1a'), bytes.size());
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < end) {
    size_t j = i;
    while (j < end && bytes[j] != '\r' && bytes[j] != '\n') ++j;
    lines.push_back(bytes.substr(i, j - i));
    if (j < end && bytes[j] == '\r') {
      ++j;
      if (j < end && bytes[j] == '\n') ++j;
    } else if (j < end) {
      ++j;
    }
    i = j;
  }
  return lines;
}

// Only the fourth character is looked at: "COM2:" gives 2, "COM12:" gives 1, and a line that is
// too short gives 0.
int portOf(const std::string& line1) {
  return line1.size() >= 4 && line1[3] >= '0' && line1[3] <= '9' ? line1[3] - '0' : 0;
}

DoorSys parseDoorSys(const std::string& file, const std::string& bytes) {
  DoorSys d;
  d.file = file;
  d.lines = splitLines(bytes);
  // Counted before the padding below, which would hide a short file. The highest line in kNumbers
  // is 31, so the loop stays within what was counted.
  if (d.lines.size() < kDoorSysRead)
    throw Failure(file + ": " + std::to_string(d.lines.size()) + " lines, the door reads " +
                  std::to_string(kDoorSysRead));
  d.lines.resize(kDoorSysLines);
  for (const NumberField& f : kNumbers) {
    const std::string& text = d.lines[f.line - 1];
    if (f.line == 5 && !text.empty() && (text[0] == 'N' || text[0] == 'Y')) continue;
    if (!fits(leadingNumber(text), f.wide))
      throw Failure(file + ": line " + std::to_string(f.line) + " (" + f.meaning + ") '" + text +
                    "' is beyond the door's " + (f.wide ? "32" : "16") + "-bit number");
  }
  d.port = portOf(d.lines[0]);
  if (d.port > 2)
    throw Failure(file + ": line 1 '" + d.lines[0] +
                  "' names a port the door does not serve (COM1: or COM2:, COM0: for a local call)");
  d.rateSource = dteIsConnectRate(d.lines[4]) ? "line 2" : "line 5";
  return d;
}

int32_t connectRate(const DoorSys& d) { return number32(d.lines[1]); }

int32_t dteRate(const DoorSys& d) {
  const std::string& line = d.lines[4];
  if (dteIsConnectRate(line)) return connectRate(d);
  if (!line.empty() && line[0] == 'Y') return 19200;
  return number32(line);
}

void fitRates(DoorSys& d, bool known, LineKind kind, const std::string& form) {
  int32_t connect = connectRate(d), dte = dteRate(d);
  int32_t newDte = dte;
  if (!uartRate(dte)) {
    const std::string rate = std::to_string(dte) + " bps (" + d.rateSource + ")";
    // A local call passes whatever the line form is, even when the form is not known.
    if (d.port == 0 || (known && kind != LineKind::Tty)) {
      newDte = servableRate(dte);
    } else if (known) {
      throw Failure(d.file + ": " + rate + " on the serial line " + form + ": the door's UART runs at " +
                    uartRateList() + " bps only");
    } else {
      throw Failure(d.file + ": " + rate + " is no rate of the door's UART; say with --line which line the " +
                    "door runs the call on (a socket or stdio takes " + std::to_string(kTopRate) + ")");
    }
  }
  // The connect rate is only shown (five places): above 38400 it is 38400.
  if (connect > kTopRate) d.lines[1] = std::to_string(kTopRate);
  if (dteRate(d) != newDte) d.lines[4] = std::to_string(newDte);
}

std::string doorSysBytes(const DoorSys& d) {
  std::string out;
  for (const std::string& line : d.lines) out += line + "\r\n";
  return out;
}

}  // namespace dropfile

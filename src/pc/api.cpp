// The pc:: operations of pc.h, on the current machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pc/errors.h"
#include "pc/machine.h"
#include "pc/shell.h"
#include "pc/substitutes.h"

namespace pc {

namespace detail {

// While no machine is current the short way is never open (its count is 0).
alignas(64) ShortWay shortWay;

uint8_t machineInp(uint16_t port) { return machine().in(port); }
void machineOutp(uint16_t port, uint8_t value) { machine().out(port, value); }
void machineIntr(uint8_t number, Regs& regs) { machine().interrupt(number, regs); }

void localCharOut(uint8_t ch) {
  Machine& m = machine();
  m.ansi.put(ch);
  m.noteActivity();
  m.boundary();
}

}  // namespace detail

void disableInterrupts() {
  // A program that masks interrupts is at work on what it shares with them
  // (its ring of received bytes, its port's registers), not waiting: a
  // byte it takes from its ring and throws away is work too, and the key
  // behind it is taken before the machine sleeps.
  machine().interruptFlag = false;
  machine().noteActivity();
  machine().boundary();
}

void enableInterrupts() {
  machine().interruptFlag = true;
  machine().slowPathNext();
  machine().boundary();
}

// --- text window -------------------------------------------------------------

void viewPrint(int topRow, int bottomRow) {
  // Rows count from 1 and both ends belong to the window. Clamping comes before the order test, so
  // (-3, 0) becomes 1 to 0, which is empty, and the old window stays. A kept range is stored from
  // 0: (2, 24) gives viewTop 1 and viewBottom 23.
  Machine& m = machine();
  if (topRow < 1) topRow = 1;
  if (bottomRow > kRows) bottomRow = kRows;
  if (topRow > bottomRow) return;
  m.viewTop = topRow - 1;
  m.viewBottom = bottomRow - 1;
  m.boundary();
}

void clearViewport() {
  Machine& m = machine();
  // The attribute is the fixed 0x07, not the colour last set by textColor(). Only the window's
  // rows are touched, and the cursor goes to the window's first row, not the screen's.
  m.screen.scrollUp(0, 0x07, m.viewTop, 0, m.viewBottom, kColumns - 1);
  m.screen.setCursor(m.viewTop, 0);
  m.noteActivity();
  m.boundary();
}

void clearWholeScreen() {
  Machine& m = machine();
  m.screen.scrollUp(0, 0x07, 0, 0, kRows - 1, kColumns - 1);
  m.screen.setCursor(0, 0);
  m.noteActivity();
  m.boundary();
}

void textColor(int foreground, int background) {
  Machine& m = machine();
  // Bits 0 to 3 take the foreground, bits 4 to 6 the background, and bit 7 is set when the
  // foreground is 16 or more within its five bits. textColor(30, 1) gives 0x0E | 0x10 | 0x80 =
  // 0x9E; a background of 8 wraps to 0.
  uint8_t attr = uint8_t((foreground & 0x0F) | ((background & 0x07) << 4) | ((foreground & 0x10) ? 0x80 : 0));
  m.ansi.setAttribute(attr);
  m.boundary();
}

void locate(int row, int column) {
  // Callers count rows and columns from 1, the screen from 0; cursorRow() and cursorColumn() add
  // the 1 back.
  machine().screen.setCursor(row - 1, column - 1);
  machine().boundary();
}

void cursorVisible(bool visible) {
  machine().screen.showCursor(visible);
  machine().boundary();
}

void cursorShape(int startLine, int stopLine) {
  machine().screen.setCursorShape(startLine, stopLine);
  machine().boundary();
}

int cursorRow() { return machine().screen.cursorRow() + 1; }
int cursorColumn() { return machine().screen.cursorCol() + 1; }

void trapKey(uint8_t shiftState, uint8_t scanCode, IsrHandler handler) {
  machine().keyboard.trap(shiftState, scanCode, handler);
  machine().boundary();
}

// --- files -------------------------------------------------------------------

namespace {

// Each of a file's operations marks the file as the one in use: a run-time
// failure in it, or in what the program makes of what it read (a number out
// of range for its field, often checked after the file is closed), is noted
// with that file's name, not the last one opened. So the mark outlasts the
// file's close, until another file is read.
void inUse(const std::string& name) {
  std::string& inUse = machine().fileInUse;
  if (inUse != name) inUse = name;  // a display reads line after line of one file: no copy each time
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), owner_(other.owner_), name_(std::move(other.name_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    owner_ = other.owner_;
    name_ = std::move(other.name_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() { close(); }

File File::open(const std::string& name, Share share) {
  inUse(name);
  int error = 0;
  int h = machine().dos.open(name, share, &error);
  machine().boundary();
  if (h < 0) fail(error);
  return File(h, machine().id, name);
}

void File::close() {
  // Handle numbers are counted by each Dos on its own, so a File that outlives its machine must
  // not close the same number on another one. In that case the number is just forgotten.
  if (handle_ >= 0 && machineInstalled() && machine().id == owner_) machine().dos.close(handle_);
  handle_ = -1;
}

namespace {

constexpr int kEndOfText = -1;

// Next byte of a text file, or kEndOfText. Ctrl-Z ends a DOS text file.
int peekByte(Dos::Reader& r, int fd) {
  // The buffer is refilled only when used up. After the end has been seen, pos stays at len and
  // eof answers each later call without another read.
  if (r.pos >= r.len) {
    if (r.eof) return kEndOfText;
    ssize_t n;
    do {
      n = ::read(fd, r.buf.data(), r.buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail(err::kDeviceIoError);
    r.pos = 0;
    r.len = size_t(n);
    if (n == 0) {
      r.eof = true;
      return kEndOfText;
    }
  }
  uint8_t b = r.buf[r.pos];
  // Cutting len back to pos makes the end stick. With A, B, 1Ah, C in the buffer, pos is 2 when
  // 1Ah is met, len becomes 2, and C is never returned.
  if (b == 0x1A) {
    r.eof = true;
    r.len = r.pos;
    return kEndOfText;
  }
  return b;
}

// Call it only after peekByte() has returned a byte; after kEndOfText it would move pos beyond
// len.
void skipByte(Dos::Reader& r) { ++r.pos; }

// The Reader belongs to the handle, not to the call, so lineInput(), inputText() and inputNumber()
// each go on where the last text read stopped. The reference ends when the handle is closed.
Dos::Reader& readerOf(int handle, int* fd) {
  Dos& dos = machine().dos;
  *fd = dos.fd(handle);
  Dos::Reader* r = dos.reader(handle);
  if (*fd < 0 || !r) fail(err::kBadFileNumber);
  return *r;
}

bool isLineEnd(int c) { return c == '\r' || c == '\n'; }

// A text read keeps at most a string's worth (as BASIC's strings hold); the
// rest of an overlong line or item is read past, so a huge one-line file
// costs no more memory than a short one.
constexpr size_t kLongestString = 32767;

void keep(std::string& s, int c) {
  if (s.size() < kLongestString) s.push_back(char(c));
}

// Passes over the rest of an overlong line a block at a time, up to its line
// end or the end of the text, which are left to be read: a file of one huge
// line costs a read of it, not a call per byte.
void skipToLineEnd(Dos::Reader& r, int fd) {
  while (peekByte(r, fd) != kEndOfText) {
    const uint8_t* from = r.buf.data() + r.pos;
    const size_t count = r.len - r.pos;
    const void* stops[] = {std::memchr(from, '\r', count), std::memchr(from, '\n', count),
                           std::memchr(from, 0x1A, count)};
    const uint8_t* first = from + count;
    for (const void* stop : stops)
      if (stop && static_cast<const uint8_t*>(stop) < first) first = static_cast<const uint8_t*>(stop);
    r.pos = size_t(first - r.buf.data());
    if (first != from + count) return;
    machine().boundary();  // a stop asked for meanwhile is heard
  }
}

// After an item: blanks, then one comma or one line end is taken.
void endItem(Dos::Reader& r, int fd) {
  // With no comma or line end after the blanks, nothing more is taken: in "a" b the b is left to
  // start the next item. CR LF counts as one line end, so it does not leave an empty item behind.
  int c;
  while ((c = peekByte(r, fd)) == ' ' || c == '\t') skipByte(r);
  if (c == ',') {
    skipByte(r);
  } else if (c == '\r') {
    skipByte(r);
    if (peekByte(r, fd) == '\n') skipByte(r);
  } else if (c == '\n') {
    skipByte(r);
  }
}

int startItem(Dos::Reader& r, int fd) {
  // Line ends are not skipped, so an empty line reads as an empty item. The byte returned is still
  // unread.
  int c;
  while ((c = peekByte(r, fd)) == ' ' || c == '\t') skipByte(r);
  if (c == kEndOfText) fail(err::kInputPastEnd);
  return c;
}

std::string readQuoted(Dos::Reader& r, int fd) {
  skipByte(r);  // the opening quote
  std::string s;
  int c;
  // Commas and blanks inside the quotes belong to the text. A quote that is never closed ends at
  // the line end or the end of the text.
  while ((c = peekByte(r, fd)) != kEndOfText && c != '"' && !isLineEnd(c)) {
    keep(s, c);
    skipByte(r);
  }
  if (c == '"') skipByte(r);
  endItem(r, fd);
  return s;
}

std::string readUnquoted(Dos::Reader& r, int fd, bool stopAtBlank) {
  std::string s;
  int c;
  // With stopAtBlank, 12 34 yields 12, and endItem() passes the blank so that 34 is the next item.
  // Without it, New York, 5 yields New York.
  while ((c = peekByte(r, fd)) != kEndOfText && c != ',' && !isLineEnd(c) &&
         !(stopAtBlank && (c == ' ' || c == '\t'))) {
    keep(s, c);
    skipByte(r);
  }
  if (stopAtBlank) {
    // The rest of a number item up to its separator is passed over.
    while ((c = peekByte(r, fd)) != kEndOfText && c != ',' && !isLineEnd(c) && c != ' ' && c != '\t') skipByte(r);
  }
  endItem(r, fd);
  return s;
}

}  // namespace

std::string File::lineInput() {
  inUse(name_);
  int fd;
  Dos::Reader& r = readerOf(handle_, &fd);
  int c = peekByte(r, fd);
  if (c == kEndOfText) fail(err::kInputPastEnd);
  std::string s;
  while ((c = peekByte(r, fd)) != kEndOfText && !isLineEnd(c)) {
    if (s.size() == kLongestString) {
      skipToLineEnd(r, fd);
      continue;
    }
    s.push_back(char(c));
    skipByte(r);
  }
  if (c == '\r') {
    skipByte(r);
    if (peekByte(r, fd) == '\n') skipByte(r);
  } else if (c == '\n') {
    skipByte(r);
  }
  machine().boundary();
  return s;
}

std::string File::inputText() {
  inUse(name_);
  int fd;
  Dos::Reader& r = readerOf(handle_, &fd);
  int c = startItem(r, fd);
  std::string s = c == '"' ? readQuoted(r, fd) : readUnquoted(r, fd, false);
  if (c != '"') {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  }
  machine().boundary();
  return s;
}

double File::inputNumber() {
  inUse(name_);
  int fd;
  Dos::Reader& r = readerOf(handle_, &fd);
  int c = startItem(r, fd);
  std::string s = c == '"' ? readQuoted(r, fd) : readUnquoted(r, fd, true);
  machine().boundary();
  return val(s);
}

namespace {

// Up to `count` bytes from `offset`, fewer only at the file's end.
size_t readFully(int fd, void* into, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, static_cast<char*>(into) + done, count - done, offset + int64_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(err::kDeviceIoError);
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

}  // namespace

size_t File::readAt(int64_t offset, void* into, size_t count) {
  inUse(name_);
  Dos& dos = machine().dos;
  int fd = dos.fd(handle_);
  if (fd < 0) fail(err::kBadFileNumber);
  if (offset < 0) fail(err::kBadRecordNumber);
  Dos::ReadAhead& ahead = *dos.readAhead(handle_);
  const int64_t now = monotonicMs();
  const bool fresh = ahead.readMs >= 0 && now - ahead.readMs <= Dos::ReadAhead::kFreshMs;
  size_t done;
  if (fresh && offset >= ahead.offset && offset + int64_t(count) <= ahead.offset + int64_t(ahead.length)) {
    std::memcpy(into, ahead.data.bytes + (offset - ahead.offset), count);
    done = count;
  } else if (offset == ahead.nextOffset && count < Dos::ReadAhead::kSize && ahead.data.map()) {
    // Going forward: the next block is read whole, this read served from it.
    ahead.length = readFully(fd, ahead.data.bytes, Dos::ReadAhead::kSize, offset);
    ahead.offset = offset;
    ahead.readMs = now;
    done = std::min(count, ahead.length);
    std::memcpy(into, ahead.data.bytes, done);
  } else {
    done = readFully(fd, into, count, offset);
  }
  ahead.nextOffset = offset + int64_t(done);
  machine().boundary();
  return done;
}

int64_t File::length() {
  inUse(name_);
  int fd = machine().dos.fd(handle_);
  if (fd < 0) fail(err::kBadFileNumber);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(err::kDeviceIoError);
  return st.st_size;
}

void closeAllFiles() {
  // File objects still hold their numbers afterwards. Their reads then fail with kBadFileNumber,
  // and their close() finds no entry and does nothing.
  machine().dos.closeAll();
  machine().boundary();
}

// --- shell, clock, command line, program end ------------------------------------

int shell(const std::string& commandLine) {
  Machine& m = machine();
  const Substitutes* subs = m.substitutes();
  int status = subs && subs->commandShell ? subs->commandShell->run(m, commandLine) : runCommandLine(m, commandLine);
  m.noteActivity();
  m.boundary();
  return status;
}

DateTime localDateTime() {
  // A reading that finds the program waiting sleeps first (clockRead), so
  // that what it returns is the time the program woke to.
  Machine& m = machine();
  m.clockRead();
  return m.clock.now();
}

std::string commandTail() { return machine().commandTail(); }

void setTimer(Timer which, int32_t seconds) { machine().setTimer(which, seconds); }

void onRuntimeError(ErrorHandler handler) { machine().errorHandler = handler; }

// It never returns; callers such as readerOf() rely on that and use their pointers right after the
// check.
void fail(int number) { throw RuntimeError{number}; }

void endProgram() { throw ProgramEnd{}; }

void noteEnd(EndReason reason, int number, const std::string& name) {
  Machine& m = machine();
  if (m.endNote.reason != EndReason::Unknown) return;
  // A run-time failure names the file in use when it came.
  const bool fromFile = reason == EndReason::RuntimeFailure && name.empty();
  m.endNote = EndNote{reason, number, fromFile ? m.fileInUse : name};
}

// --- clocks ----------------------------------------------------------------------

int64_t HostClock::msUntil(int64_t second) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (second - ts.tv_sec) * 1000 - ts.tv_nsec / 1000000 + 1;  // just past the boundary
}

DateTime HostClock::now() {
  // The same clock as msUntil(), so a sleep until a second wakes to its
  // reading.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The conversion to local time is done once per second; further calls within that second return
  // the stored fields.
  if (ts.tv_sec != cachedAt_) {
    time_t t = ts.tv_sec;
    struct tm tmv;
    localtime_r(&t, &tmv);
    cached_ = DateTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
    cachedAt_ = ts.tv_sec;
  }
  return cached_;
}

DateTime ManualClock::now() {
  read_ = seconds_;
  time_t t = time_t(seconds_);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  return DateTime{tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
}

void ManualClock::set(const DateTime& d) {
  // The braces zero the fields not filled below. timegm() carries fields out of range: January 32
  // becomes February 1.
  struct tm tmv {};
  tmv.tm_year = d.year - 1900;
  tmv.tm_mon = d.month - 1;
  tmv.tm_mday = d.day;
  tmv.tm_hour = d.hour;
  tmv.tm_min = d.minute;
  tmv.tm_sec = d.second;
  seconds_ = int64_t(timegm(&tmv));
}

}  // namespace pc

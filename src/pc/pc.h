// The PC operations that the door is written against: port I/O, interrupt
// vectors and the interrupt flag, the software-interrupt call with its
// register record, the door's text-window operations, DOS files, the command
// shell, the local date and time, the command tail and the program's end.
// Door code includes this header and nothing of the host.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "pc/idle.h"
#include "pc/uart_registers.h"

namespace pc {

// Flag bits of Regs::flags.
constexpr uint16_t kCarryFlag = 0x0001;
constexpr uint16_t kZeroFlag = 0x0040;

// The software interrupts the door calls, and their functions (AH).
constexpr uint8_t kVideoInterrupt = 0x10, kKeyboardInterrupt = 0x16, kDosInterrupt = 0x21;
namespace video {
constexpr uint8_t kSetCursorShape = 0x01, kSetCursor = 0x02, kReadCursor = 0x03, kScrollUp = 0x06;
constexpr uint8_t kWriteCharAttr = 0x09, kWriteChar = 0x0A, kTeletype = 0x0E;
}  // namespace video
namespace kbd {
constexpr uint8_t kReadKey = 0x00, kPeekKey = 0x01, kShiftState = 0x02;
constexpr uint8_t kReadExtendedKey = 0x10, kPeekExtendedKey = 0x11;
}  // namespace kbd
namespace dosfn {
constexpr uint8_t kCharOut = 0x02, kSelectDrive = 0x0E, kCurrentDrive = 0x19;
constexpr uint8_t kSetVector = 0x25, kGetVector = 0x35, kChangeDirectory = 0x3B;
constexpr uint8_t kOpen = 0x3D, kClose = 0x3E, kCurrentDirectory = 0x47;
constexpr uint8_t kOpenReadDenyNone = 0x40;  // AL of kOpen: read only, others may share
}  // namespace dosfn

// A hardware or software interrupt handler (the far pointer of a vector).
using IsrHandler = void (*)();

// Register record of a software-interrupt call. `buffer` stands for the
// segment:offset pair of calls that pass memory (DS:DX, DS:SI), `handler`
// for the ES:BX / DS:DX pair of the vector calls.
struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, flags = 0;
  void* buffer = nullptr;
  IsrHandler handler = nullptr;

  uint8_t al() const { return uint8_t(ax & 0xFF); }
  uint8_t ah() const { return uint8_t(ax >> 8); }
  uint8_t bl() const { return uint8_t(bx & 0xFF); }
  uint8_t bh() const { return uint8_t(bx >> 8); }
  uint8_t cl() const { return uint8_t(cx & 0xFF); }
  uint8_t ch() const { return uint8_t(cx >> 8); }
  uint8_t dl() const { return uint8_t(dx & 0xFF); }
  uint8_t dh() const { return uint8_t(dx >> 8); }
  void setAl(uint8_t v) { ax = uint16_t((ax & 0xFF00) | v); }
  void setAh(uint8_t v) { ax = uint16_t((ax & 0x00FF) | (v << 8)); }
  void setBh(uint8_t v) { bx = uint16_t((bx & 0x00FF) | (v << 8)); }
  void setDl(uint8_t v) { dx = uint16_t((dx & 0xFF00) | v); }
  void setDh(uint8_t v) { dx = uint16_t((dx & 0x00FF) | (v << 8)); }
  bool carry() const { return flags & kCarryFlag; }
  bool zero() const { return flags & kZeroFlag; }
};

// --- processor and buses ---------------------------------------------------
// inp(), outp() and intr() are defined below, inline: their short way.
void disableInterrupts();  // CLI
void enableInterrupts();   // STI

namespace detail {

// A buffer a serial line lends the machine for the bytes sent: a byte sent
// is a store at `count` while `count < room` (SerialLine::send).
struct OutputBuffer {
  uint8_t* data = nullptr;
  size_t room = 0, count = 0;
};

// The text screen's state that the short way of the cursor read and of a
// printable character (below) works on: the cursor as INT 10h function 03h
// gives it (row in DH, column in DL, the shape word in CX: start line, bit
// 5 set when hidden; stop line), the damage the sysop's screen is drawn
// from, and each row's 80 cells, a character byte and an attribute byte a
// cell. TextScreen keeps its state here.
struct TextState {
  static constexpr int kRows = 25, kColumns = 80;
  int row = 0, col = 0;
  uint16_t shape = 0x0607;
  uint32_t damage = (1u << kRows) - 1;  // rows changed since the last drawing, one bit a row
  bool cursorMoved = true;
  uint8_t* rows[kRows] = {};
};

// The ANSI driver's state that a printable character needs: whether it is
// between sequences (state 0, or the driver switched off), and the
// attribute it writes with. AnsiConsole keeps its state here.
struct DriverState {
  uint8_t state = 0;
  uint8_t attr = 0x07;
};

// The short way of the calls a display makes for every byte it shows: the
// line status and modem status read before each byte sent, the byte sent,
// and the local writer's cursor read and DOS character out. A call taken
// here does, inline and without entering the machine, exactly what the
// machine would: the same answer, the same store into the line's buffer or
// the screen's cells, the same count toward the next slow path
// (boundary()).
//
// While a machine is current its count of calls, its run of clock
// readings, its idle rule, its screen's cursor, damage and rows and its
// ANSI driver's state live here, at fixed addresses (setMachine moves them in and out),
// so that what a call looks at is one load. The other fields point at the
// machine's live state, or say which calls are open: a port answers the
// short way only while its call's outcome is plain (the modem status while
// the line's cached CTS and DCD are both up, the data port while DLAB is
// off) and kNoPort otherwise. The machine sets them again at every slow
// path (Machine::refreshShortWay), and whatever changes them asks for the
// slow path first (a line whose modem lines change, a register written).
// The rest is checked at each call: the buffer's room, the receive FIFO, a
// control character or one inside an escape sequence, the last column.
// While no machine is current, or the current one keeps its short way
// closed (Machine::allowShortWay), the record is an empty one whose count
// is 0: no call takes it.
struct ShortWay {
  static constexpr uint32_t kNoPort = 0x10000;
  int countdown = 0;   // calls to the machine's next slow path (Machine::boundary)
  int clockReads = 0;  // clock readings in a row, which any call ends
  IdleRule idle;       // a byte sent or shown is work
  uint32_t dataPort = kNoPort, lineStatusPort = kNoPort, modemStatusPort = kNoPort;
  const size_t* received = nullptr;  // bytes in the UART's receive FIFO
  OutputBuffer* output = nullptr;
  DriverState driver;
  TextState screen;

  // A call taken the short way counts as the machine's boundary() counts
  // it; only while the count is not about to run out (then the machine
  // looks, in its own way).
  bool open() const { return countdown > 1; }
  void counted() {
    --countdown;
    clockReads = 0;
  }
};
extern ShortWay shortWay;  // the current machine's (setMachine); never open without one

// The machine's way of the same calls.
uint8_t machineInp(uint16_t port);
void machineOutp(uint16_t port, uint8_t value);
void machineIntr(uint8_t number, Regs& regs);
// DOS character output: the screen's teletype through the ANSI driver.
void localCharOut(uint8_t ch);

}  // namespace detail

[[gnu::always_inline]] inline uint8_t inp(uint16_t port) {
  detail::ShortWay& q = detail::shortWay;
  if (q.open()) {
    if (port == q.modemStatusPort) {
      q.counted();
      return uint8_t(uart::kMsrDsr | uart::kMsrCtsAndDcd);
    }
    if (port == q.lineStatusPort) {
      uint8_t v = uint8_t((*q.received > 0 ? uart::kLsrDataReady : 0) | uart::kLsrThrEmpty | uart::kLsrTxEmpty);
      q.counted();
      return v;
    }
  }
  return detail::machineInp(port);
}

[[gnu::always_inline]] inline void outp(uint16_t port, uint8_t value) {
  detail::ShortWay& q = detail::shortWay;
  if (port == q.dataPort && q.open()) {
    detail::OutputBuffer& b = *q.output;
    if (b.count < b.room) {
      b.data[b.count++] = value;
      q.idle.work();
      q.counted();
      return;
    }
  }
  detail::machineOutp(port, value);
}

[[gnu::always_inline]] inline void intr(uint8_t number, Regs& regs) {
  detail::ShortWay& q = detail::shortWay;
  if (number == kVideoInterrupt && regs.ah() == video::kReadCursor && q.open()) {
    regs.setDh(uint8_t(q.screen.row));
    regs.setDl(uint8_t(q.screen.col));
    regs.cx = q.screen.shape;
    q.counted();
    return;
  }
  if (number == kDosInterrupt && regs.ah() == dosfn::kCharOut) {
    regs.flags &= uint16_t(~kCarryFlag);
    // A printable character between sequences, not in the last column:
    // the screen's teletype (AnsiConsole::put, TextScreen::putAndAdvance)
    // done here. Anything else, and the last column's wrap, the machine's.
    const uint8_t ch = regs.dl();
    if (ch >= 0x20 && q.open() && q.driver.state == 0 && q.screen.col + 1 < detail::TextState::kColumns) {
      detail::TextState& t = q.screen;
      const int row = t.row, col = t.col;  // (the cell's bytes could alias them)
      const uint8_t attr = q.driver.attr;
      uint8_t* cell = t.rows[row] + 2 * col;
      cell[0] = ch;
      cell[1] = attr;
      t.damage |= 1u << row;
      t.cursorMoved = true;
      t.col = col + 1;
      q.idle.work();
      q.counted();
      return;
    }
    detail::localCharOut(ch);
    return;
  }
  detail::machineIntr(number, regs);
}

// --- the door's text window ------------------------------------------------
// Rows and columns count from 1, as the door counts them.
void viewPrint(int topRow, int bottomRow);  // confine the text viewport
void clearViewport();                       // clear the viewport, cursor to its top left
void clearWholeScreen();                    // all 25 rows, cursor home
void textColor(int foreground, int background);
void locate(int row, int column);
void cursorVisible(bool visible);
void cursorShape(int startLine, int stopLine);
int cursorRow();
int cursorColumn();

// --- keyboard traps ----------------------------------------------------------
// A key pressed with exactly this BIOS shift state and scan code is swallowed
// and the handler called instead.
void trapKey(uint8_t shiftState, uint8_t scanCode, IsrHandler handler);

// --- DOS files ---------------------------------------------------------------
enum class Share { Compatibility, DenyNone };

// An open DOS file, read only. Failures are run-time errors (see errors.h).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static File open(const std::string& name, Share share = Share::Compatibility);

  void close();
  // Text access: a whole line without its line end (CR LF, LF or CR).
  std::string lineInput();
  // Text access: one comma/line-end separated item, quotes honoured.
  std::string inputText();
  // Text access: one number item; its decimal value.
  double inputNumber();
  // Raw access: up to `count` bytes from `offset`; returns how many were read.
  size_t readAt(int64_t offset, void* into, size_t count);
  int64_t length();

 private:
  File(int handle, uint64_t owner, std::string name) : handle_(handle), owner_(owner), name_(std::move(name)) {}
  int handle_ = -1;
  uint64_t owner_ = 0;  // the machine whose handle table holds it
  std::string name_;    // as the program opened it: a failure in a read names it
};

void closeAllFiles();

// The value of the decimal number with which a text begins (blanks
// skipped, an exponent allowed); 0 when it begins with none. As BASIC's VAL.
double val(const std::string& text);

// --- command shell -----------------------------------------------------------
// Runs a DOS command line and waits for its end; the empty line gives the
// sysop an interactive shell. Returns the command's exit status.
int shell(const std::string& commandLine);

// --- clock and command line ---------------------------------------------------
struct DateTime {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
DateTime localDateTime();
std::string commandTail();

// The program's timers. Each rule that watches the clock (the status bar's
// clock, the time limit, the idle limit, the limit on output held back, a
// pause) says, right after it has read the clock, in how many seconds of
// that reading its outcome can next change. A waiting program then sleeps
// until the first of them, or until input comes, rather than waking at
// every second's turn.
enum class Timer : uint8_t { StatusClock, TimeLimit, IdleLimit, HeldOutput, Pause };
inline constexpr size_t kTimers = 5;
void setTimer(Timer which, int32_t seconds);

// --- run-time failures and the program's end ---------------------------------
using ErrorHandler = void (*)(int number);
void onRuntimeError(ErrorHandler handler);
[[noreturn]] void fail(int number);
[[noreturn]] void endProgram();

// Why the program is about to end, told by each of its ways out where it
// happens, before anything it says on the way: whoever watches the machine
// (the sysop's log) reads it; the program never reads it back. The first
// word of a run stands (a way out that ends in another, as a lost carrier
// ends as a return to the board, keeps its own).
enum class EndReason : uint8_t {
  Unknown,
  Quit,            // back to the board at the caller's word
  TimeUsedUp,      // the caller's time ran out
  IdleLimit,       // no answer within the idle limit
  ThrownOut,       // the sysop's F8
  CarrierLost,     // the caller's line went
  Refused,         // turned away at the entry check
  RuntimeFailure,  // the error trap, with the failure's number
  CouldNotRead,    // a file needed at the start, by name
  WrongVersion,    // a board file of another version, by name
  PortFailure,     // the caller's port could not be set up
};
struct EndNote {
  EndReason reason = EndReason::Unknown;
  int number = 0;
  std::string name;
};
void noteEnd(EndReason reason, int number = 0, const std::string& name = {});

}  // namespace pc

// The PC operations that the door is written against: port I/O, interrupt
// vectors and the interrupt flag, the software-interrupt call with its
// register record, the door's text-window operations, DOS files, the command
// shell, the local date and time, the command tail and the program's end.
// Door code includes this header and nothing of the host.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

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
uint8_t inp(uint16_t port);
void outp(uint16_t port, uint8_t value);
void disableInterrupts();  // CLI
void enableInterrupts();   // STI
void intr(uint8_t number, Regs& regs);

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

// The stand-in PC. One machine is current at a time; the pc:: operations of
// pc.h act on it. A unit test builds one with scripted devices, the program
// one with host devices.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pc/devices.h"
#include "pc/dos.h"
#include "pc/idle.h"
#include "pc/keyboard.h"
#include "pc/pc.h"
#include "pc/pic8259.h"
#include "pc/screen.h"
#include "pc/uart16550.h"

namespace pc {

class Machine;
struct Substitutes;
namespace detail {
extern Machine* current;
}

class Machine {
 public:
  explicit Machine(TimeSource& clock);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Wiring.
  void attachLine(int socket, SerialLine* line);  // socket 0 = COM1, 1 = COM2
  Uart16550* uart(int socket) { return uarts_[socket].get(); }
  void setConsole(ConsoleDevice* console) { console_ = console; }
  ConsoleDevice* console() { return console_; }
  void setCommandTail(std::string tail) { tail_ = std::move(tail); }
  void setShellProgram(std::string path) { shellProgram_ = std::move(path); }
  const std::string& shellProgram() const { return shellProgram_; }
  // Asked once per service; true ends the program (SIGTERM, SIGHUP).
  std::function<bool()> stopRequested;
  // Standard error of batch files run without the sysop's screen; -1: the
  // program's own.
  int childErrors = -1;

  const uint64_t id;  // tells this machine's file handles from another's

  // Devices.
  TextScreen screen;
  AnsiConsole ansi{screen};
  Keyboard keyboard;
  Pic8259 pic;
  Dos dos;
  TimeSource& clock;

  // Whether the per-byte calls may take their short way (pc.h): yes,
  // unless a test sets it off to hold the short way against the machine's.
  void allowShortWay(bool on);
  // Calls until the next slow path (for tests of the short way's count).
  int callsToSlowPath() { return live().countdown; }

  // Processor.
  uint8_t in(uint16_t port);
  void out(uint16_t port, uint8_t value);
  void interrupt(uint8_t number, Regs& regs);
  bool interruptFlag = true;
  std::array<IsrHandler, 256> vectors{};

  // The door's text window.
  int viewTop = 0, viewBottom = kRows - 1;  // 0-based rows

  // What a test or the check puts in place of the host's (substitutes.h),
  // or null: the host's own. The record is the caller's, and outlives the
  // machine's use of it.
  void useSubstitutes(const Substitutes* s) { substitutes_ = s; }
  const Substitutes* substitutes() const { return substitutes_; }

  // Run-time failures.
  ErrorHandler errorHandler = nullptr;
  // Why the program ended, as its way out said (noteEnd); Unknown until then.
  EndNote endNote;
  // The DOS name of the file the program last opened or read from: the note
  // of a run-time failure names it.
  std::string fileInUse;

  // The program's command tail.
  const std::string& commandTail() const { return tail_; }

  // Every platform call ends here: lines are fed and IRQs delivered. The
  // common case, nothing received and nothing to deliver, is one count: the
  // slow path runs every so many calls, and at the next call whenever
  // something may want it (input noted, a register of the UART or the 8259
  // written, interrupts enabled: slowPathNext()).
  void boundary() {
    detail::ShortWay& w = live();
    w.clockReads = 0;
    if (--w.countdown <= 0) slowBoundary();
  }
  void slowPathNext() { live().countdown = 1; }
  // A call that found nothing to do (an empty keyboard, a run of clock
  // readings); see idle.h.
  void idlePoint() {
    if (live().idle.waiting()) sleepUntilChange();
    else if (sched_.echoPending && live().idle.quiet()) sendEcho();
  }
  void noteActivity() { live().idle.work(); }

  // The timer list: what ends the machine's sleep besides its descriptors.
  // The program's timers (setTimer) are in seconds of its clock; the host's
  // (each line's, the console's) are asked for at each sleep. The earliest
  // is where the next sleep ends.
  struct Deadline {
    int ms = -1;                   // from now; -1: none, only a descriptor ends the sleep
    const char* what = "nothing";  // for the trace
    int line = -1;                 // the serial socket whose line's deadline it is, or -1
  };
  Deadline nextDeadline();
  // A rule of the program that read the clock: its outcome next changes
  // when the clock reads `seconds` after that reading (pc::setTimer).
  void setTimer(Timer which, int32_t seconds);
  // Where in each second the program's timers wake the machine: a board's
  // nodes, each with a phase of its own, never wake together. A timer's
  // moment comes up to this much later than the clock's second turn (all
  // but a pause's, which is the program at work).
  void setWakePhaseMs(int ms) { phaseMs_ = ms < 0 ? 0 : ms % 1000; }
  int wakePhaseMs() const { return phaseMs_; }
  uint64_t sleeps() const { return sched_.sleeps; }
  // A clock reading. Reading the clock over and over with nothing else in
  // between (a wait of whole seconds) is an idle point from the third on.
  void clockRead();
  // Host work now: lines pumped (unless `pump` is false: a sleep just found
  // none of their descriptors ready), keys read, the screen presented
  // (unless `draw` is false: input came before the door could answer it).
  void service(bool draw = true, bool pump = true);
  // Sleeps on the host's descriptors until `until`, then services.
  void waitHost(const Deadline& until);
  // Lines to the host, screen to the console: before the program ends.
  void flushAll(int timeoutMs);

  // The line of a socket whose UART the door has closed (interrupt enable
  // off) while DTR stays up: the caller's line for a child program.
  SerialLine* idleLineForChild();
  // Keeps lines and interrupts going while a child runs (no keys read).
  void serviceWhileChildRuns(std::vector<pollfd>& extra, int timeoutMs);

 private:
  // The serial socket whose registers a port address falls on, or -1.
  static int socketOf(uint16_t port) {
    if ((port & 0xFFF8) == kComPorts[0].base) return 0;
    if ((port & 0xFFF8) == kComPorts[1].base) return 1;
    return -1;
  }
  bool receiving() const {
    for (size_t s = 0; s < 2; ++s) {
      if (uarts_[s] && (uarts_[s]->holdsReceived() || lines_[s]->mayHaveInput())) return true;
    }
    return false;
  }
  [[gnu::noinline]] void slowBoundary();
  void periodic();
  void sleepUntilChange();
  bool takeModemChanges();
  void pumpLines();
  void sendEcho();
  void feedAndDeliver();
  bool feedLines();  // true when bytes moved into a UART
  void deliverInterrupts();
  [[gnu::noinline]] void otherInterrupt(uint8_t number, Regs& r);
  [[gnu::noinline]] void otherOut(uint16_t port, uint8_t value);
  [[gnu::noinline]] uint8_t otherIn(uint16_t port);
  void readCursor(Regs& r);
  // The short way of the per-byte calls (pc.h), pointed at this machine's
  // live state, with its count of calls, its run of clock readings and its
  // screen's and driver's state: detail::shortWay while this machine is
  // current, shortWay_ while it is not (setMachine moves it).
  // refreshShortWay() sets again what is open.
  friend void setMachine(Machine* m);
  detail::ShortWay& live() { return detail::current == this && shortWayAllowed_ ? detail::shortWay : shortWay_; }
  void refreshShortWay();
  void keepLiveStateIn(detail::ShortWay& w);
  detail::ShortWay shortWay_{};
  void int10(Regs& r);
  void int16(Regs& r);
  void int21(Regs& r);

  const Substitutes* substitutes_ = nullptr;
  std::array<SerialLine*, 2> lines_{};
  std::array<std::unique_ptr<Uart16550>, 2> uarts_;
  ConsoleDevice* console_ = nullptr;
  std::string tail_;
  std::string shellProgram_;
  // The machine's scheduling: when the door's platform calls take the slow
  // path to the host, when it has gone idle and sleeps, when an echo leaves and the
  // sysop's screen is drawn. Its state, in one record, with the count of
  // calls, the run of clock readings and the idle rule in the short way's
  // (live()); its moves are
  // the named functions above: boundary() (every call: one count),
  // slowPathNext() (the slow path at the next call), slowBoundary() (the slow path: lines
  // fed, an IRQ delivered, the host loop when it is due), clockRead() and
  // idlePoint() (a look that found nothing; the third quiet one in a row
  // sleeps), sleepUntilChange() / waitHost() (the sleep), service() (the
  // host loop: lines pumped, keys read, the screen drawn), sendEcho() (an
  // echo leaves at the first quiet point). docs/architecture.md draws it.
  struct Schedule {
    bool echoPending = false;   // input was taken since the lines were last written
    int64_t lastServiceMs = 0;  // the host loop's last run
    int64_t lastDrawMs = 0;     // the sysop's screen's last drawing
    uint64_t sleeps = 0;        // how often the machine slept (for tests and the bench)
  };
  Schedule sched_;
  int handlerDepth_ = 0;  // an interrupt handler runs (never entered again from inside)
  int phaseMs_ = 0;       // setWakePhaseMs
  bool shortWayAllowed_ = true;
  static constexpr int kCallsBetweenSlowPaths = 256;
  static constexpr int kDrawWhenQuietMs = 1;
  void drawScreen();
  void traceWake(const std::vector<pollfd>& fds, int ready, int64_t sleptMs);

  // The program's timers: the clock's second at which each rule's outcome
  // next changes, 0 for none. One that has come and that its rule has not
  // set again is kept for a few seconds' wakes (every rule of a waiting loop
  // reads the clock again within two), then dropped: a rule no longer looked
  // at (a pause that has ended) wakes nobody.
  std::array<int64_t, kTimers> timers_{};
  static constexpr int64_t kTimerGraceSeconds = 2;
};

inline Machine& machine() { return *detail::current; }
void setMachine(Machine* m);
bool machineInstalled();

// Runs a program body on the current machine: the program's end and its
// run-time failures (through the installed handler) all come back here.
enum class Ending { Ended, FailedWithoutHandler };
struct RunResult {
  Ending ending = Ending::Ended;
  int failure = 0;  // number of an unhandled run-time failure
};
RunResult runProgram(const std::function<void()>& body);

int64_t monotonicMs();

}  // namespace pc

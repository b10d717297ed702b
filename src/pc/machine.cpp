#include "pc/machine.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "pc/errors.h"
#include "pc/shell.h"
#include "pc/substitutes.h"
#include "pc/trace.h"
#include "pc/wait.h"

namespace pc {

namespace detail {
Machine* current = nullptr;
}

namespace {
uint64_t g_machines = 0;
constexpr int kServiceEveryMs = 15;
}  // namespace

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void setMachine(Machine* m) {
  // The machine that stops being current takes its count, its screen's and
  // driver's state and the rest of its short way with it; the one that
  // becomes current brings its own (unless it keeps its short way closed:
  // then the record stays its own, and the short way's is an empty one).
  if (Machine* old = detail::current; old && old->shortWayAllowed_) {
    old->shortWay_ = detail::shortWay;
    old->keepLiveStateIn(old->shortWay_);
  }
  detail::current = m;
  detail::shortWay = detail::ShortWay{};
  if (m && m->shortWayAllowed_) {
    detail::shortWay = m->shortWay_;
    m->keepLiveStateIn(detail::shortWay);
  }
}
bool machineInstalled() { return detail::current != nullptr; }

void Machine::allowShortWay(bool on) {
  const bool isCurrent = detail::current == this;
  if (isCurrent) setMachine(nullptr);
  shortWayAllowed_ = on;
  if (isCurrent) setMachine(this);
  refreshShortWay();
}

Machine::Machine(TimeSource& c) : id(++g_machines), clock(c) {
  shortWay_.countdown = 1;  // the first call looks
  keepLiveStateIn(shortWay_);
  refreshShortWay();
}
Machine::~Machine() {
  dos.closeAll();
  // A machine that ends current leaves an empty short way, and touches no
  // line: a line still attached may have ended before it.
  if (detail::current == this) {
    detail::current = nullptr;
    detail::shortWay = detail::ShortWay{};
  }
}

void Machine::attachLine(int socket, SerialLine* line) {
  if (lines_[socket]) lines_[socket]->setSlowPathCountdown(nullptr);
  lines_[socket] = line;
  if (line) line->setSlowPathCountdown(&live().countdown);
  slowPathNext();
  uarts_[socket] = line ? std::make_unique<Uart16550>(*line) : nullptr;
  refreshShortWay();
}

// The screen's and the driver's state, and the count the lines ask for the
// slow path through, live in `w` from now on (which holds them already).
void Machine::keepLiveStateIn(detail::ShortWay& w) {
  screen.keepStateIn(&w.screen);
  ansi.keepStateIn(&w.driver);
  for (SerialLine* l : lines_)
    if (l) l->setSlowPathCountdown(&w.countdown);
}

// What of the short way is open follows the devices' state now. It covers
// the first socket with a UART (the door's driver uses one); the other
// socket's calls take the machine's way.
void Machine::refreshShortWay() {
  detail::ShortWay& w = live();
  w.dataPort = w.lineStatusPort = w.modemStatusPort = detail::ShortWay::kNoPort;
  w.received = nullptr;
  w.output = nullptr;
  if (!shortWayAllowed_) return;
  for (size_t s = 0; s < kComPorts.size(); ++s) {
    if (uarts_[s]) {
      uarts_[s]->lendTo(w, kComPorts[s].base);
      break;
    }
  }
}

// --- ports -------------------------------------------------------------------

uint8_t Machine::in(uint16_t port) {
  int s = socketOf(port);
  Uart16550* u = s >= 0 ? uarts_[s].get() : nullptr;
  if (!u) return otherIn(port);
  uint8_t v = u->read(uint8_t(port & 7));
  boundary();
  return v;
}

uint8_t Machine::otherIn(uint16_t port) {
  uint8_t v = 0xFF;  // an empty socket floats high
  if (port == pic::kCommandPort || port == pic::kMaskPort) v = pic.read(port);
  boundary();
  return v;
}

void Machine::out(uint16_t port, uint8_t value) {
  // A byte sent, the common case, straight to the line.
  int s = socketOf(port);
  Uart16550* u = s >= 0 ? uarts_[s].get() : nullptr;
  if (u && (port & 7) == uart::kData && !(u->lineControl() & uart::kLcrDlab)) {
    live().idle.work();
    u->line().send(value);
    boundary();
    return;
  }
  otherOut(port, value);
}

void Machine::otherOut(uint16_t port, uint8_t value) {
  if (substitutes_ && substitutes_->portWrites) substitutes_->portWrites->emplace_back(port, value);
  int s = socketOf(port);
  if (s >= 0) {
    if (Uart16550* u = uarts_[s].get()) {
      if ((port & 7) == uart::kData && !(u->lineControl() & uart::kLcrDlab)) live().idle.work();
      else slowPathNext();  // interrupt enable, FIFO, modem control: a request may be deliverable now
      u->write(uint8_t(port & 7), value);
    }
  } else if (port == pic::kCommandPort || port == pic::kMaskPort) {
    pic.write(port, value);
    slowPathNext();
  }
  boundary();
}

// --- the boundary of every platform call ---------------------------------------

void Machine::slowBoundary() {
  live().countdown = kCallsBetweenSlowPaths;
  periodic();
  if (receiving()) {
    feedAndDeliver();
    if (receiving()) live().countdown = 1;  // more to feed or to deliver: look again next call
  }
  refreshShortWay();
}

void Machine::periodic() {
  if (handlerDepth_ != 0) return;
  int64_t now = monotonicMs();
  if (now - sched_.lastServiceMs >= kServiceEveryMs) service();
}

void Machine::feedAndDeliver() {
  if (handlerDepth_ == 0) feedLines();
  deliverInterrupts();
}

// The one place where received bytes move toward the door: from what each
// line holds in memory into its UART's FIFO, while there is room. Reading
// the host's descriptors is the host loop's (service(), waitHost()).
bool Machine::feedLines() {
  bool any = false;
  for (size_t s = 0; s < kComPorts.size(); ++s) {
    Uart16550* u = uarts_[s].get();
    if (!u || !lines_[s]->mayHaveInput()) continue;
    size_t fed = 0;
    while (u->receiveRoom()) {
      int b = lines_[s]->receive();
      if (b < 0) {
        lines_[s]->noteDrained();
        break;
      }
      u->receive(uint8_t(b));
      ++fed;
      any = true;
      live().idle.work();
      sched_.echoPending = true;
    }
    if (fed && trace::on()) trace::line("COM%zu: %zu bytes fed to the UART (FIFO %zu)", s + 1, fed, u->receivedCount());
  }
  return any;
}

void Machine::deliverInterrupts() {
  // A handler is not entered again from inside itself (its own EOI): the
  // next request is taken once it has returned, at the next boundary.
  if (!interruptFlag || handlerDepth_ != 0) return;
  uint8_t requests = 0;
  for (size_t s = 0; s < kComPorts.size(); ++s) {
    if (uarts_[s] && uarts_[s]->interruptPending()) requests |= uint8_t(1u << kComPorts[s].irq);
  }
  if (!requests) return;
  int irq = pic.nextIrq(requests);
  if (irq < 0) return;
  pic.acknowledge(irq);
  IsrHandler h = vectors[pic::kVectorBase + irq];
  size_t before = 0;
  Uart16550* u = nullptr;
  if (trace::on()) {
    for (size_t s = 0; s < kComPorts.size(); ++s)
      if (kComPorts[s].irq == irq) u = uarts_[s].get();
    before = u ? u->receivedCount() : 0;
  }
  bool savedFlag = interruptFlag;
  interruptFlag = false;  // the processor clears IF on entry
  ++handlerDepth_;
  if (h) {
    h();
  } else {
    pic.write(pic::kCommandPort, pic::kNonSpecificEoi);  // the BIOS's default handler
  }
  --handlerDepth_;
  interruptFlag = savedFlag;  // IRET restores the flags
  if (trace::on()) {
    size_t after = u ? u->receivedCount() : 0;
    trace::line("IRQ %d: vector %02Xh %s, took %zu bytes (FIFO %zu left)", irq, pic::kVectorBase + irq,
                h ? "handler" : "the BIOS's default", before - after, after);
  }
}

// --- idle and host work --------------------------------------------------------

void Machine::clockRead() {
  int reads = live().clockReads + 1;
  boundary();
  live().clockReads = reads;
  if (reads >= 3) idlePoint();
}

// A line whose modem lines changed since the door last slept (the host loop
// read the caller's hang-up meanwhile) is looked at by the door before it
// sleeps: nothing else would wake it for that.
bool Machine::takeModemChanges() {
  bool changed = false;
  for (SerialLine* l : lines_) changed = (l && l->takeModemChange()) || changed;
  if (changed) live().idle.work();
  return changed;
}

void Machine::sleepUntilChange() {
  if (takeModemChanges()) return;
  ++sched_.sleeps;
  Deadline until = nextDeadline();
  if (substitutes_ && substitutes_->idler) {
    substitutes_->idler->idle(until.ms);
    return;
  }
  waitHost(until);
}

namespace {
constexpr const char* kTimerNames[kTimers] = {"the status clock", "the time limit", "the idle limit",
                                              "the limit on held output", "a pause"};
// The timers every idle node has, which would otherwise come at the same
// moment of the second on all of them, wake at the node's phase. A pause
// is the program at work (a message left on screen for a moment): it ends
// at its second's turn, as a pause always has.
constexpr bool kTimerPhased[kTimers] = {true, true, true, true, false};
}  // namespace

void Machine::setTimer(Timer which, int32_t seconds) {
  timers_[size_t(which)] = clock.secondRead() + (seconds < 1 ? 1 : seconds);
}

Machine::Deadline Machine::nextDeadline() {
  Deadline next;
  auto take = [&next](int64_t ms, const char* what, int line) {
    if (ms < 0) return;
    if (next.ms < 0 || ms < next.ms) next = Deadline{int(std::min<int64_t>(ms, 1 << 30)), what, line};
  };
  const int64_t read = clock.secondRead();
  bool anyTimer = false;
  for (size_t t = 0; t < kTimers; ++t) {
    int64_t at = timers_[t];
    if (at == 0) continue;
    if (at <= read) {
      if (read - at > kTimerGraceSeconds) {
        timers_[t] = 0;
        continue;
      }
      at = read + 1;  // come, and its rule has not looked since: the next second's turn
    }
    take(std::max<int64_t>(0, clock.msUntil(at) + (kTimerPhased[t] ? phaseMs_ : 0)), kTimerNames[t], -1);
    anyTimer = true;
  }
  if (anyTimer && clock.longestSleepMs() >= 0) take(clock.longestSleepMs(), "a look at the wall clock", -1);
  static constexpr const char* kLineNames[] = {"COM1's line", "COM2's line"};
  for (size_t s = 0; s < lines_.size(); ++s)
    if (lines_[s]) take(lines_[s]->nextDeadlineMs(), kLineNames[s], int(s));
  if (console_) take(console_->nextDeadlineMs(), "the console", -1);
  return next;
}

void Machine::service(bool draw, bool pump) {
  sched_.lastServiceMs = monotonicMs();
  if (stopRequested && stopRequested()) throw ProgramEnd{};
  if (pump) pumpLines();
  if (console_) {
    size_t before = keyboard.size();
    console_->pollKeys(keyboard);
    if (keyboard.size() != before) live().idle.work();
    // Held back for an answer, but never for long: a caller whose keys keep
    // coming still leaves the sysop a screen drawn every so often.
    if (screen.damaged() && (draw || sched_.lastServiceMs - sched_.lastDrawMs >= kServiceEveryMs)) drawScreen();
  }
}

void Machine::drawScreen() {
  sched_.lastDrawMs = monotonicMs();
  if (trace::on()) trace::line("drew the sysop's screen: rows %08x changed", screen.damagedRows());
  console_->present(screen);
}

// What the door answered to input (an echo) goes out as soon as it is quiet.
void Machine::sendEcho() {
  sched_.echoPending = false;
  for (SerialLine* l : lines_)
    if (LineHost* h = l ? l->host() : nullptr) h->flush(0);
}

void Machine::pumpLines() {
  for (SerialLine* l : lines_)
    if (LineHost* h = l ? l->host() : nullptr) h->pump();
}

void Machine::waitHost(const Deadline& until) {
  const int timeoutMs = until.ms;
  // What the door said leaves before the sleep. The lines are not read
  // here: what the caller sent meanwhile wakes the sleep at once (poll() is
  // level-triggered), so an idle door's sleep and wake make no read that
  // finds nothing.
  for (SerialLine* l : lines_)
    if (LineHost* h = l ? l->host() : nullptr) h->flush(0);
  // Bytes already in memory, or a line that has just dropped, are no
  // reason to wait.
  if (feedLines() || takeModemChanges()) {
    service();
    return;
  }
  std::vector<pollfd> fds;
  for (size_t s = 0; s < lines_.size(); ++s) {
    // A line whose UART cannot take more is not read: its bytes wait on the host.
    LineHost* h = lines_[s] ? lines_[s]->host() : nullptr;
    if (h && uarts_[s] && uarts_[s]->receiveRoom()) h->addPollFds(fds);
  }
  size_t consoleFrom = fds.size();
  if (console_) console_->addPollFds(fds);
  // The sysop's screen is drawn once the door has been quiet a moment, so
  // that drawing it never holds back the answer to a caller's next key.
  bool drawAfter = console_ && screen.damaged();
  int first = drawAfter && (timeoutMs < 0 || timeoutMs > kDrawWhenQuietMs) ? kDrawWhenQuietMs : timeoutMs;
  int ready = 0;
  int64_t slept = 0;
  if (trace::on()) {
    slept = monotonicMs();
    trace::line("sleeping up to %d ms, until %s, on %zu descriptors", timeoutMs, until.what, fds.size());
    trace::flush();
  }
  if (!fds.empty() || first != 0) ready = sleepOn(fds, first);
  if (drawAfter && ready == 0) {
    drawScreen();
    drawAfter = false;
    if (timeoutMs < 0 || timeoutMs > first) ready = sleepOn(fds, timeoutMs < 0 ? -1 : timeoutMs - first);
  }
  if (trace::on()) traceWake(fds, ready, monotonicMs() - slept);
  if (console_ && ready >= 0) {
    bool any = false;
    for (size_t i = consoleFrom; i < fds.size(); ++i) any = any || fds[i].revents != 0;
    console_->notePolled(any);
  }
  // A sleep that ran its time out found the lines with nothing to read or
  // write: reading them again would only be told so (an idle door's wake
  // costs no read), unless the time was a line's own deadline.
  bool linesWoke = ready < 0 || (ready == 0 && until.line >= 0);
  for (size_t i = 0; i < consoleFrom && !linesWoke; ++i) linesWoke = fds[i].revents != 0;
  service(!drawAfter, linesWoke);
}

// Why a sleep ended: which descriptors woke it, or the deadline it slept
// until, or a signal.
void Machine::traceWake(const std::vector<pollfd>& fds, int ready, int64_t sleptMs) {
  std::string why;
  for (const pollfd& p : fds) {
    if (!p.revents) continue;
    why += " fd " + std::to_string(p.fd) + ((p.revents & POLLIN) ? " in" : "") + ((p.revents & POLLOUT) ? " out" : "") +
           ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? " hang-up" : "") + ";";
  }
  if (ready < 0) why = " a signal";
  else if (ready == 0) why = " the time";
  trace::line("slept %lld ms, woken by%s", (long long)sleptMs, why.c_str());
  trace::flush();
}

void Machine::flushAll(int timeoutMs) {
  for (SerialLine* l : lines_)
    if (LineHost* h = l ? l->host() : nullptr) h->flush(timeoutMs);
  if (console_ && screen.damaged()) console_->present(screen);
}

SerialLine* Machine::idleLineForChild() {
  for (size_t s = 0; s < lines_.size(); ++s) {
    Uart16550* u = uarts_[s].get();
    if (u && u->interruptEnable() == 0 && (u->modemControl() & uart::kMcrDtr)) return lines_[s];
  }
  return nullptr;
}

void Machine::serviceWhileChildRuns(std::vector<pollfd>& extra, int timeoutMs) {
  std::vector<pollfd> fds = extra;
  for (size_t s = 0; s < lines_.size(); ++s) {
    LineHost* h = lines_[s] ? lines_[s]->host() : nullptr;
    if (h && uarts_[s] && uarts_[s]->receiveRoom()) h->addPollFds(fds);
  }
  if (console_) console_->addChildPollFds(fds);
  sleepOn(fds, timeoutMs);
  for (size_t i = 0; i < extra.size(); ++i) extra[i].revents = fds[i].revents;
  if (stopRequested && stopRequested()) throw ProgramEnd{};
  pumpLines();
  if (console_) console_->serviceWhileChildRuns(screen);
  // Receiving goes on: the handler keeps filling the door's ring.
  for (int i = 0; i < 64; ++i) {
    feedLines();
    deliverInterrupts();
    bool more = false;
    for (size_t s = 0; s < lines_.size(); ++s) {
      if (uarts_[s] && uarts_[s]->interruptPending()) more = true;
    }
    if (!more) break;
  }
}

// --- software interrupts -------------------------------------------------------

void Machine::interrupt(uint8_t number, Regs& r) {
  // The two services of every local character (DOS output and the cursor
  // read before it) are taken before the rest.
  if (number == kDosInterrupt && r.ah() == dosfn::kCharOut) {
    r.flags &= uint16_t(~kCarryFlag);
    ansi.put(r.dl());
    live().idle.work();
  } else if (number == kVideoInterrupt && r.ah() == video::kReadCursor) {
    readCursor(r);
  } else {
    otherInterrupt(number, r);
  }
  boundary();
}

void Machine::otherInterrupt(uint8_t number, Regs& r) {
  switch (number) {
    case kVideoInterrupt: int10(r); break;
    case kKeyboardInterrupt: int16(r); break;
    case kDosInterrupt: int21(r); break;
    default: break;
  }
}

void Machine::readCursor(Regs& r) {
  r.setDh(uint8_t(screen.cursorRow()));
  r.setDl(uint8_t(screen.cursorCol()));
  r.cx = uint16_t((screen.cursorStart() | (screen.cursorShown() ? 0 : 0x20)) << 8 | screen.cursorStop());
}

void Machine::int10(Regs& r) {
  switch (r.ah()) {
    case video::kSetCursorShape:  // cursor shape; bit 5 of CH hides it
      screen.setCursorShape(r.ch() & 0x1F, r.cl() & 0x1F);
      screen.showCursor(!(r.ch() & 0x20));
      break;
    case video::kSetCursor: screen.setCursor(r.dh(), r.dl()); break;
    case video::kReadCursor: readCursor(r); break;
    case video::kScrollUp:
      screen.scrollUp(r.al(), r.bh(), r.ch(), r.cl(), r.dh(), r.dl());
      live().idle.work();
      break;
    case video::kWriteCharAttr:
    case video::kWriteChar: {
      int row = screen.cursorRow(), col = screen.cursorCol();
      for (int i = 0; i < r.cx && col + i < kColumns; ++i) {
        if (r.ah() == video::kWriteCharAttr) screen.put(row, col + i, r.al(), r.bl());
        else screen.put(row, col + i, r.al());
      }
      live().idle.work();
      break;
    }
    case video::kTeletype:
      ansi.put(r.al());
      live().idle.work();
      break;
    default: break;
  }
}

void Machine::int16(Regs& r) {
  switch (r.ah()) {
    case kbd::kReadKey:
    case kbd::kReadExtendedKey:
      while (keyboard.empty()) sleepUntilChange();
      r.ax = keyboard.take();
      live().idle.work();
      break;
    case kbd::kPeekKey:
    case kbd::kPeekExtendedKey:
      if (keyboard.empty()) {
        idlePoint();
        if (keyboard.empty()) {
          r.flags |= kZeroFlag;
          break;
        }
      }
      r.flags &= uint16_t(~kZeroFlag);
      r.ax = keyboard.peek();
      break;
    case kbd::kShiftState: r.setAl(0); break;
    default: break;
  }
}

namespace {
std::string asciiz(const void* p, size_t limit = 4096) {
  const char* s = static_cast<const char*>(p);
  if (!s) return {};
  return std::string(s, strnlen(s, limit));
}
// DOS error codes in AX after a failed call.
uint16_t dosErrorCode(int failure) {
  switch (failure) {
    case err::kFileNotFound: return 2;
    case err::kPathNotFound:
    case err::kBadFileName: return 3;
    default: return 5;  // access denied
  }
}
}  // namespace

void Machine::int21(Regs& r) {
  r.flags &= uint16_t(~kCarryFlag);
  switch (r.ah()) {
    case dosfn::kCharOut:
      ansi.put(r.dl());
      live().idle.work();
      break;
    case dosfn::kSelectDrive:
      dos.selectDrive(r.dl());
      r.setAl(uint8_t(dos.driveCount()));
      break;
    case dosfn::kCurrentDrive: r.setAl(uint8_t(dos.currentDrive())); break;
    case dosfn::kSetVector: vectors[r.al()] = r.handler; break;
    case dosfn::kGetVector: r.handler = vectors[r.al()]; break;
    case dosfn::kChangeDirectory:
      if (dos.changeDirectory(asciiz(r.buffer)) != 0) {
        r.flags |= kCarryFlag;
        r.ax = 3;
      }
      break;
    case dosfn::kOpen: {
      int error = 0;
      Share share = (r.al() & 0x70) == dosfn::kOpenReadDenyNone ? Share::DenyNone : Share::Compatibility;
      int h = dos.open(asciiz(r.buffer), share, &error);
      if (h < 0) {
        r.flags |= kCarryFlag;
        r.ax = dosErrorCode(error);
      } else {
        r.ax = uint16_t(h);
      }
      break;
    }
    case dosfn::kClose:
      if (dos.fd(r.bx) < 0) {
        r.flags |= kCarryFlag;
        r.ax = 6;
      } else {
        dos.close(r.bx);
      }
      break;
    case dosfn::kCurrentDirectory: {
      int drive = r.dl() == 0 ? dos.currentDrive() : r.dl() - 1;
      auto dir = dos.currentDirectory(drive);
      if (!dir || !r.buffer) {
        r.flags |= kCarryFlag;
        r.ax = 15;  // invalid drive
        break;
      }
      std::string d = dir->substr(0, 63);
      std::memcpy(r.buffer, d.c_str(), d.size() + 1);
      break;
    }
    default: break;
  }
}

// --- the program's run -----------------------------------------------------------

RunResult runProgram(const std::function<void()>& body) {
  if (detail::current) detail::current->fileInUse.clear();
  try {
    body();
    return {};
  } catch (const ProgramEnd&) {
    return {};
  } catch (const RuntimeError& e) {
    ErrorHandler h = detail::current ? detail::current->errorHandler : nullptr;
    if (!h) return {Ending::FailedWithoutHandler, e.number};
    try {
      h(e.number);
    } catch (const ProgramEnd&) {
      return {};
    } catch (const RuntimeError& again) {
      return {Ending::FailedWithoutHandler, again.number};
    }
    return {};
  }
}

}  // namespace pc

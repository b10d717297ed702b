// What the machine's sockets are wired to: the far end of a serial port, the
// sysop's screen and keyboard, and the wall clock. Host bindings and test
// doubles implement these.
#pragma once
#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/pc.h"
#include "pc/uart_registers.h"

namespace pc {

class TextScreen;
class Keyboard;

// Standard input and output of a child program that speaks to the caller.
struct ChildLine {
  int in = -1;   // child's standard input
  int out = -1;  // child's standard output
};

namespace modem {
constexpr uint8_t kCts = uart::kMsrCts, kDcd = uart::kMsrDcd;  // as the UART's modem status shows them
}

class LineHost;

// The far end of a serial port, as the UART sees it: bytes in and out, and
// the modem lines. A socket, a pty, a modem, or a test's line.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // CTS and DCD, as the UART's modem status shows them (uart::kMsrCts,
  // uart::kMsrDcd). Asked when the line's cached
  // modem status (cachedModemStatus()) does not have both up: the line may
  // wait briefly for room when CTS is down, and caches what it finds.
  virtual uint8_t modemLines() = 0;
  // The modem lines as the line last cached them: what the UART shows
  // while both are up, so that the look before every byte sent costs a
  // load. A line that caches nothing is asked every time.
  uint8_t cachedModemStatus() const { return modemStatus_; }
  // A byte sent. A line may lend the machine an output buffer to gather
  // sent bytes in (setOutputBuffer()): then a byte costs a store, and
  // transmit() is called only when the buffer is full (or none is lent).
  void send(uint8_t byte) {
    if (output_.count < output_.room) {
      output_.data[output_.count++] = byte;
    } else {
      transmit(byte);
    }
  }
  virtual void transmit(uint8_t byte) = 0;
  virtual int receive() = 0;  // next received byte held in memory, or -1
  virtual void setRate(uint32_t /*bitsPerSecond*/) {}
  // Milliseconds until the line has something to do although no descriptor
  // wakes the machine (a serial device's modem lines to read, held output's
  // stall limit, a late terminal report to give up on), or -1. The machine
  // wakes then and runs the line's host work (pump()).
  virtual int nextDeadlineMs() { return -1; }
  // What the host loop does with the line; none for a line held in memory.
  virtual LineHost* host() { return nullptr; }

  bool carrier() { return (modemLines() & uart::kMsrDcd) != 0; }
  // A hint that receive() may have a byte: set by the line when bytes come
  // in, cleared by the machine when receive() finds none. Keeps the check at
  // every platform call cheap.
  bool mayHaveInput() const { return inputHint_; }
  void noteInput() {
    inputHint_ = true;
    askForSlowPath();
  }
  void noteDrained() { inputHint_ = false; }
  // Whether the published modem lines changed since the machine last asked:
  // a carrier that dropped while the door was not looking (the host loop
  // read the caller's hang-up) keeps the machine from sleeping until the
  // door has looked again, as a received byte does.
  bool takeModemChange() {
    bool changed = modemChanged_;
    modemChanged_ = false;
    return changed;
  }
  void setSlowPathCountdown(int* countdown) { slowPathCountdown_ = countdown; }
  // The machine's short way of a byte sent (pc.h) works on the same buffer
  // as send().
  void lendTo(detail::ShortWay& way) { way.output = &output_; }

 protected:
  // Kept current by the line whenever CTS or DCD may have changed (output
  // backed up or drained, the connection gone). A change is the machine's
  // to look at: the short way of the modem status read answers from it.
  void cacheModemStatus(uint8_t lines) {
    if (lines == modemStatus_) return;
    modemChanged_ = true;
    modemStatus_ = lines;
    askForSlowPath();
  }
  // The machine takes its slow path at the next boundary (its host work is due, say,
  // while the door waits for CTS).
  void askForSlowPath() {
    if (slowPathCountdown_) *slowPathCountdown_ = 1;
  }
  // The output buffer send() fills (room 0: every byte to transmit()), and
  // the bytes it holds, which the line takes with clearOutputBuffer().
  void setOutputBuffer(uint8_t* buffer, size_t room) {
    output_.data = buffer;
    output_.room = room;
  }
  const uint8_t* buffered() const { return output_.data; }
  size_t bufferedCount() const { return output_.count; }
  void clearOutputBuffer() { output_.count = 0; }

 private:
  detail::OutputBuffer output_;
  uint8_t modemStatus_ = 0;
  bool modemChanged_ = false;
  bool inputHint_ = false;
  int* slowPathCountdown_ = nullptr;
};

// What the host loop does with a line besides its bytes: the descriptors to
// wait on, moving bytes between them and memory, and handing the line to a
// child program while the door has closed the port.
class LineHost {
 public:
  virtual ~LineHost() = default;
  virtual void addPollFds(std::vector<pollfd>& fds) = 0;
  virtual void pump() = 0;  // read and write what the descriptors allow now
  virtual void flush(int timeoutMs) = 0;
  virtual bool beginHandover(ChildLine& child) = 0;
  virtual void addHandoverPollFds(std::vector<pollfd>& fds) = 0;
  virtual void pumpHandover() = 0;
  virtual void endHandover() = 0;
  // Received bytes held in memory are dropped (bytes lost while the port is closed).
  virtual void discardReceived() = 0;
};

// The sysop's terminal.
class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;
  virtual void present(TextScreen& screen) = 0;
  virtual void pollKeys(Keyboard& keyboard) = 0;
  virtual void addPollFds(std::vector<pollfd>& /*fds*/) {}
  virtual void suspend() {}
  virtual void resume() {}
  virtual bool interactive() const { return false; }
  // Milliseconds until the console has something to do without input (a
  // lone Escape becoming the Escape key, a watcher that never greeted to
  // drop), or -1.
  virtual int nextDeadlineMs() { return -1; }
  // After the machine's own poll(): whether any of this console's
  // descriptors had an event, so that it need not look again itself.
  virtual void notePolled(bool /*anyEvent*/) {}
  // While a child program runs, no keys are taken; a console that others
  // watch (the sysop's socket) may still want its descriptors looked at and
  // its watchers kept up to date.
  virtual void addChildPollFds(std::vector<pollfd>& /*fds*/) {}
  virtual void serviceWhileChildRuns(TextScreen& /*screen*/) {}
};

// What the host may want to know of the machine's work, for a sysop's log.
class MachineObserver {
 public:
  virtual ~MachineObserver() = default;
  // An open of a file by name: its host path (empty when the name led
  // nowhere) and the failure number, 0 when it opened.
  virtual void fileOpened(const std::string& /*name*/, const std::string& /*hostPath*/, Share /*share*/,
                          int /*failure*/) {}
  // A command line run by the shell: the program's argument vector, its exit
  // status and how long it ran.
  virtual void commandRan(const std::string& /*commandLine*/, const std::vector<std::string>& /*argv*/, int /*status*/,
                          int64_t /*milliseconds*/) {}
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual DateTime now() = 0;
  // The second the last now() read, counted from 1970.
  virtual int64_t secondRead() const = 0;
  // Milliseconds from now until now() reads `second` (<= 0: it does).
  virtual int64_t msUntil(int64_t second) = 0;
  // How long a sleep for the program's timers may last at most: a clock
  // that can be set behind the machine's back is looked at this often, so
  // that what it says is never missed for longer. -1: no limit.
  virtual int longestSleepMs() const { return -1; }
};

// The host's local wall clock.
class HostClock : public TimeSource {
 public:
  DateTime now() override;
  int64_t secondRead() const override { return cachedAt_; }
  int64_t msUntil(int64_t second) override;
  // The wall clock can be set (an NTP step, a machine resumed from
  // suspend): a limit comes at most this much late after that.
  int longestSleepMs() const override { return 10000; }

 private:
  int64_t cachedAt_ = -1;  // the second whose local time `cached_` holds
  DateTime cached_;
};

// A clock that moves only when told: seconds counted from 1970 as local time.
class ManualClock : public TimeSource {
 public:
  explicit ManualClock(int64_t seconds = 0) : seconds_(seconds) {}
  DateTime now() override;
  int64_t secondRead() const override { return read_; }
  int64_t msUntil(int64_t second) override { return (second - seconds_) * 1000 - milliseconds_; }
  int longestSleepMs() const override { return longestSleepMs_; }
  void setLongestSleepMs(int ms) { longestSleepMs_ = ms; }
  void set(int64_t seconds) {
    seconds_ = seconds;
    milliseconds_ = 0;
  }
  void set(const DateTime& t);
  void advance(int64_t seconds) { seconds_ += seconds; }
  // Moves on by milliseconds, across whole seconds.
  void advanceMs(int64_t ms) {
    int64_t total = milliseconds_ + ms;
    seconds_ += total / 1000;
    milliseconds_ = int(total % 1000);
  }
  int64_t seconds() const { return seconds_; }
  int milliseconds() const { return milliseconds_; }

 private:
  int64_t seconds_;
  int milliseconds_ = 0;
  int64_t read_ = 0;  // the second the last now() read
  int longestSleepMs_ = -1;
};

}  // namespace pc

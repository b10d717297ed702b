// What the machine's sockets are wired to: the far end of a serial port, the
// sysop's screen and keyboard, and the wall clock. Host bindings and test
// doubles implement these.
#pragma once
#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/pc.h"

namespace pc {

class TextScreen;
class Keyboard;

// Standard input and output of a child program that speaks to the caller.
struct ChildLine {
  int in = -1;   // child's standard input
  int out = -1;  // child's standard output
};

// The far end of a serial port: the modem, a socket, a pty.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  virtual bool carrier() = 0;       // DCD
  virtual bool clearToSend() = 0;   // CTS; may wait briefly for room
  // The modem-status bits the UART shows: CTS (10h) and DCD (80h). Read at
  // every byte sent, so a line answers it in one call.
  virtual uint8_t modemLines() { return uint8_t((clearToSend() ? 0x10 : 0) | (carrier() ? 0x80 : 0)); }
  virtual void transmit(uint8_t byte) = 0;
  virtual int receive() = 0;        // next received byte held in memory, or -1
  // A hint that receive() may have a byte: set by the line when bytes come
  // in, cleared by the machine when receive() finds none. Keeps the check at
  // every platform call cheap.
  bool mayHaveInput() const { return inputHint_; }
  void noteInput() {
    inputHint_ = true;
    if (attention_) *attention_ = 1;  // the machine looks at the next boundary
  }
  void noteDrained() { inputHint_ = false; }
  void setAttention(int* countdown) { attention_ = countdown; }
  virtual void setRate(uint32_t /*bitsPerSecond*/) {}
  // Milliseconds until the line wants a look although no descriptor woke
  // the machine (a serial device's modem lines), or -1.
  virtual int nextLookMs() { return -1; }
  // Host side: descriptors to wait on, and moving bytes without blocking.
  virtual void addPollFds(std::vector<pollfd>& /*fds*/) {}
  virtual void pump() {}
  virtual void flush(int /*timeoutMs*/) {}
  // Hand-over to a child program while the door has closed the port.
  virtual bool beginHandover(ChildLine& /*child*/) { return false; }
  virtual void addHandoverPollFds(std::vector<pollfd>& /*fds*/) {}
  virtual void pumpHandover() {}
  virtual void endHandover() {}
  // Received bytes held in memory are dropped (bytes lost while the port is closed).
  virtual void discardReceived() {}

 private:
  bool inputHint_ = false;
  int* attention_ = nullptr;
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
  // lone Escape becoming the Escape key), or -1.
  virtual int nextTickMs() { return -1; }
};

// What the host may want to know of the machine's work, for a sysop's log.
class MachineObserver {
 public:
  virtual ~MachineObserver() = default;
  // An open of a file by name: its host path (empty when the name led
  // nowhere) and the failure number, 0 when it opened.
  virtual void fileOpened(const std::string& /*name*/, const std::string& /*hostPath*/, int /*failure*/) {}
  // A command line run by the shell: the program's argument vector, its exit
  // status and how long it ran.
  virtual void commandRan(const std::string& /*commandLine*/, const std::vector<std::string>& /*argv*/,
                          int /*status*/, int64_t /*milliseconds*/) {}
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual DateTime now() = 0;
  // Milliseconds until now() reads the next whole second.
  virtual int msToNextSecond() = 0;
};

// The host's local wall clock.
class HostClock : public TimeSource {
 public:
  DateTime now() override;
  int msToNextSecond() override;

 private:
  int64_t cachedAt_ = -1;  // the second whose local time `cached_` holds
  DateTime cached_;
};

// A clock that moves only when told: seconds counted from 1970 as local time.
class ManualClock : public TimeSource {
 public:
  explicit ManualClock(int64_t seconds = 0) : seconds_(seconds) {}
  DateTime now() override;
  int msToNextSecond() override { return 1000 - milliseconds_; }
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
};

}  // namespace pc

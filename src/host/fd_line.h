// A serial line on host descriptors: a socket (telnet or raw), the program's
// standard input and output, or a serial device. Carrier is the connection;
// CTS drops while the host cannot take more output.
#pragma once
#include <termios.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/charset.h"
#include "host/line_form.h"
#include "host/telnet_codec.h"
#include "pc/devices.h"

namespace host {

// What goes on while a line waits before the door starts, for its caller or
// for the caller's terminal to answer: more descriptors watched and served
// meanwhile (the sysop's socket) with its next deadline (-1: none), and word
// of where it listens.
struct LineWait {
  std::function<void(std::vector<pollfd>&)> addPollFds;
  std::function<int()> nextDeadlineMs;
  std::function<void()> serve;
  std::function<void(const std::string& where)> listening;
};

class FdLine : public pc::SerialLine, public pc::LineHost {
 public:
  // Takes ownership of the descriptors when `own` is set.
  FdLine(int inFd, int outFd, std::unique_ptr<Codec> codec, bool own);
  ~FdLine() override;

  // The machine's side.
  uint8_t modemLines() override;
  void transmit(uint8_t byte) override;
  int receive() override;
  pc::LineHost* host() override { return this; }
  // The host loop's side.
  void addPollFds(std::vector<pollfd>& fds) override;
  void pump() override;
  void flush(int timeoutMs) override;
  // Who is at the other end, for the log: an address, a terminal, a pipe.
  std::string peer() const;
  // True when descriptor `fd` is this line's own file (the same socket,
  // terminal or pipe).
  bool sameFileAs(int fd) const;
  // The caller's character set (cp437 by default): see charset.h.
  void setCharset(Charset charset);
  // Asks the caller's terminal, before the door starts (at most timeoutMs,
  // less when the program is told to end).
  Charset detectCharset(int timeoutMs, const LineWait* wait = nullptr);
  Charset charset() const { return charset_; }
  // The line is a terminal (a pty from the board, a serial device): raw for
  // the call, and its settings given back on every way out.
  void makeRaw(int fd);
  bool beginHandover(pc::ChildLine& child) override;
  void addHandoverPollFds(std::vector<pollfd>& fds) override;
  void pumpHandover() override;
  void endHandover() override;
  void discardReceived() override;

  // A caller who takes no byte of the door's output for `seconds` (0: never)
  // is taken as gone: the carrier drops.
  void setStallLimit(int seconds) { stallLimitMs_ = int64_t(seconds) * 1000; }
  // True once the carrier dropped for that.
  bool stalled() const { return stalled_; }
  // Why the line dropped, in words ("the caller closed the connection",
  // "read: Connection reset by peer"); empty while it is up.
  const std::string& dropReason() const { return dropReason_; }
  int stallSeconds() const { return int(stallLimitMs_ / 1000); }

  bool carrier();  // DCD: the connection is there (and the modem's DCD)
  // Held output's stall limit, or a report's beginning held past the time
  // reports are looked for (it is then the caller's keys).
  int nextDeadlineMs() override;
  bool clearToSend();  // CTS: room for output (waits briefly when there is none)

 protected:
  // The connection is gone: `why` (with errno's words when `error` is set)
  // is kept as the first reason, for the log.
  void hangUp(const char* why, int error);
  virtual bool modemCarrier() { return true; }
  virtual bool modemClearToSend() { return true; }
  bool hasModem_ = false;  // modemCarrier() and modemClearToSend() have something to say
  // Caches CTS and DCD up while a whole output buffer more would stay
  // below the high-water mark and nothing else speaks against them; else
  // nothing, so that the UART asks modemLines().
  void refreshModem();
  int inFd_, outFd_;

 private:
  void readWire();
  void writeWire();
  void dropPendingInput();
  struct SavedTerminal {
    int fd;
    termios modes;
  };
  std::vector<SavedTerminal> savedModes_;
  void encodeRaw();
  std::unique_ptr<Codec> codec_;
  bool rawCodec_;
  bool straight_;  // door bytes go straight to the wire buffer (raw and CP437)
  Charset charset_ = Charset::Cp437;
  Utf8Encoder toUtf8_;
  Utf8Decoder fromUtf8_;
  std::string translated_;
  static constexpr int kLateReportMs = 5000;
  int64_t swallowReportsUntil_ = 0;
  void dropLateReports(size_t from);
  std::string heldReport_;  // a report's beginning, at the end of the last read
  void readWhileDetecting(std::string& typed);
  bool own_;
  bool connected_ = true;
  int64_t stallLimitMs_ = int64_t(LineForm::kDefaultStallSeconds) * 1000;
  int64_t stuckSince_ = -1;  // when output began to wait with no byte taken, or -1
  bool stalled_ = false;
  std::string dropReason_;
  void checkStall();
  std::string inbox_;
  size_t inboxPos_ = 0;
  // Door bytes not yet through the codec, gathered a buffer at a time
  // before a write is tried (the trace calls them staged).
  static constexpr size_t kOutputBuffer = 16384;
  std::array<uint8_t, kOutputBuffer> outputBuffer_;
  std::string outbox_;  // wire bytes not yet written
  // Hand-over through a socket pair (telnet lines).
  int pairParent_ = -1;
  int childEnd_ = -1;
  std::string toChild_;
  bool direct_ = false;
};

// A serial device through termios: DCD and CTS are the modem's lines.
class TtyLine : public FdLine {
 public:
  TtyLine(int fd, bool ignoreDcd, bool ignoreCts);
  void setRate(uint32_t bitsPerSecond) override;
  int nextDeadlineMs() override;

 protected:
  bool modemCarrier() override;
  bool modemClearToSend() override;

 private:
  static constexpr int kModemLookMs = 200;
  int modemBits();
  bool ignoreDcd_, ignoreCts_;
  int64_t checkedAt_ = -1000;
  int bits_ = 0;
};

}  // namespace host

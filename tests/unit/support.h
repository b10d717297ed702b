// The door on the stand-in PC with scripted devices: a manual clock, keys
// pushed into the BIOS buffer, a line whose two ends the test holds, and a
// script of steps run each time the door goes idle.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "pc/machine.h"
#include "pc/substitutes.h"

namespace yxtest {

// How often `needle` stands in `haystack`.
inline size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

// A serial line held by the test: what the caller sends, what the door sent.
class TestLine : public pc::SerialLine {
 public:
  uint8_t modemLines() override {
    if (onModemRead) onModemRead();
    cacheLines();
    return uint8_t((cts ? pc::uart::kMsrCts : 0) | (dcd ? pc::uart::kMsrDcd : 0));
  }
  // As the host's lines do, on request: an output buffer of `room` bytes
  // lent to the machine (taken whole when full and at each idle point), and
  // the modem status cached (cacheLines(), after a change of cts or dcd).
  void bufferOutput(size_t room) {
    buffer_.assign(room, 0);
    setOutputBuffer(buffer_.data(), room);
    caching_ = true;
    cacheLines();
  }
  void cacheLines() {
    if (caching_) cacheModemStatus(uint8_t((cts ? pc::uart::kMsrCts : 0) | (dcd ? pc::uart::kMsrDcd : 0)));
  }
  void flushOutput() {
    std::string held(reinterpret_cast<const char*>(buffered()), bufferedCount());
    clearOutputBuffer();
    for (char c : held) record(uint8_t(c));
  }
  void transmit(uint8_t byte) override {
    flushOutput();
    record(byte);
  }
  void record(uint8_t byte) {
    sent.push_back(char(byte));
    transcript.push_back(char(byte));
    if (!triggers.empty() && transcript.size() >= triggers.front().first.size() &&
        transcript.compare(transcript.size() - triggers.front().first.size(), std::string::npos,
                           triggers.front().first) == 0) {
      auto action = std::move(triggers.front().second);
      triggers.pop_front();
      action();
    }
  }
  // The moment the door has sent `text`, in the middle of its output.
  void whenSent(const std::string& text, std::function<void()> action) {
    triggers.emplace_back(text, std::move(action));
  }
  std::deque<std::pair<std::string, std::function<void()>>> triggers;
  int receive() override {
    if (incoming.empty()) return -1;
    uint8_t b = incoming.front();
    incoming.pop_front();
    return b;
  }
  void setRate(uint32_t bps) override { rate = bps; }
  int nextDeadlineMs() override { return lookMs; }
  int lookMs = -1;  // a line without descriptor events for its modem lines looks this often
  // What the caller sends the door (SerialLine::send is the other way).
  void callerTypes(const std::string& bytes) {
    for (char c : bytes) incoming.push_back(uint8_t(c));
    if (!bytes.empty()) noteInput();
  }
  std::string take() {
    std::string s;
    s.swap(sent);
    return s;
  }
  std::deque<uint8_t> incoming;
  std::string sent;
  std::string transcript;  // everything sent, never taken
  bool dcd = true;
  bool cts = true;
  uint32_t rate = 0;
  std::function<void()> onModemRead;  // each read of modem status

 private:
  std::vector<uint8_t> buffer_;
  bool caching_ = false;
};

// The machine's waiting and its command shell, scripted by a test: with no
// script, the shell is the host's own.
struct ScriptedIdler : pc::Idler {
  std::function<void(int)> onIdle;
  void idle(int timeoutMs) override { onIdle(timeoutMs); }
};
struct ScriptedShell : pc::CommandShell {
  std::function<int(pc::Machine&, const std::string&)> onRun;
  int run(pc::Machine& m, const std::string& commandLine) override;
};
// Every file the door opens, with its share mode.
struct OpenRecorder : pc::MachineObserver {
  struct Open {
    std::string name, hostPath;
    pc::Share share;
    int failure;
  };
  std::vector<Open> opens;
  void fileOpened(const std::string& name, const std::string& hostPath, pc::Share share, int failure) override {
    opens.push_back({name, hostPath, share, failure});
  }
};

class DoorTest : public ::testing::Test {
 protected:
  DoorTest();
  ~DoorTest() override;

  // Steps run one at a time when the door goes idle; with none left, the
  // clock moves on by a second per idle point.
  void later(std::function<void()> step) { script.push_back(std::move(step)); }
  // Runs `then` at the first idle point after the caller has been sent
  // `text` (or the local screen shows it); until then the clock moves on.
  void onceSent(const std::string& text, std::function<void()> then);
  void onceShown(const std::string& text, std::function<void()> then);
  void keys(std::initializer_list<uint16_t> words);
  void typeLocal(const std::string& text);  // ASCII keys on the sysop's keyboard
  // Runs door code; the exits and run-time failures end it here.
  pc::RunResult run(const std::function<void()>& body) { return pc::runProgram(body); }

  // The local screen, rows and columns from 1.
  std::string row(int r) const;                  // trailing blanks removed
  std::string cells(int r, int c, int n) const;  // n characters from column c
  uint8_t attr(int r, int c) const { return m.screen.at(r - 1, c - 1).attr; }
  std::string viewportText() const;  // rows 1 to 23 joined by '\n', trailing blanks removed

  // Files under the test's drive C:.
  std::string path(const std::string& relative) const { return root + "/" + relative; }
  void writeFile(const std::string& relative, const std::string& bytes);
  std::string readFile(const std::string& relative) const;
  void makeDir(const std::string& relative);

  // The door as a remote call on COM1 (or COM2) at `rate`, port open and set up.
  void remoteCall(uint16_t rate = 19200, int16_t comPort = 1);
  // The caller's port opened and set up again (after a call ended or a
  // transfer closed it), as a remote call.
  void reopenPort(int16_t comPort = 1, uint16_t rate = 19200);
  // Seconds since 1970 of a local date and time.
  static int64_t at(int y, int mo, int d, int h, int mi, int s);

  pc::ManualClock clock;
  ScriptedIdler idler;
  ScriptedShell shell;
  pc::Substitutes substitutes{&idler, &shell};  // the port writes: a test's to trace
  pc::Machine m;
  TestLine line;
  std::deque<std::function<void()>> script;
  // Text to wait for: on the line from `from` on (set when the watch before
  // it fired), or on the local screen; or any condition.
  struct Watch {
    std::string text;
    bool onScreen = false;
    size_t from = std::string::npos;
    std::function<void()> then;
    std::function<bool()> ready;
  };
  void watchFor(std::function<bool()> ready, std::function<void()> then);
  std::deque<Watch> watches;
  std::string root;
  int idleCount = 0;
  bool tickOnIdle = true;  // with nothing scripted, each idle point is a second

 private:
  bool watchReady(const Watch& w) const;
  void onIdle();
  int emptyIdles_ = 0;
  std::string oldCwd_;
};

}  // namespace yxtest

/*
 * Runs door code against a simulated PC whose drive C is a fresh temporary directory and whose
 * clock moves only when told. The door blocks by idling, and each idle point comes back into
 * onIdle(), which flushes the line, then serves the front watch, or else the next scripted step,
 * or else lets time pass. Watches go before the script, so a step queued with later() runs only
 * when no watch is left. The fixture changes the working directory, the current machine and the
 * door's globals, so two must not overlap in one process.
 */
#include "unit/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/yarvex.h"
#include "door/core/doorinfo.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/shell.h"

namespace yxtest {

DoorTest::DoorTest() : clock(at(2026, 12, 22, 14, 0, 0)), m(clock) {
  char tmpl[] = "/tmp/yxtest.XXXXXX";
  // mkdtemp writes the final name over the X's, so the template has to be a writable array.
  root = ::mkdtemp(tmpl);
  char buf[4096];
  oldCwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
  if (::chdir(root.c_str()) != 0) throw std::runtime_error("chdir");
  m.dos.mapDrive('C', root);
  m.dos.adoptHostDirectory();
  pc::setMachine(&m);
  idler.onIdle = [this](int) { onIdle(); };
  m.useSubstitutes(&substitutes);
  // Everything zero and empty, as at program start.
  yarvex::resetDoorState();
}

DoorTest::~DoorTest() {
  // The door's globals outlive the fixture; the file is let go while the machine still exists.
  door::core.configFile.reset();
  pc::setMachine(nullptr);
  if (::chdir(oldCwd_.c_str()) != 0) {}
  std::string cmd = "rm -rf '" + root + "'";
  if (std::system(cmd.c_str()) != 0) {}
}

void DoorTest::onceSent(const std::string& text, std::function<void()> then) {
  Watch w;
  w.text = text;
  // The first watch ignores what was sent before it. A later one gets its starting point when the
  // watch ahead of it fires.
  w.from = watches.empty() ? line.transcript.size() : std::string::npos;
  w.then = std::move(then);
  watches.push_back(std::move(w));
}

void DoorTest::onceShown(const std::string& text, std::function<void()> then) {
  Watch w;
  w.text = text;
  w.onScreen = true;
  w.then = std::move(then);
  watches.push_back(std::move(w));
}

void DoorTest::watchFor(std::function<bool()> ready, std::function<void()> then) {
  Watch w;
  w.ready = std::move(ready);
  w.then = std::move(then);
  watches.push_back(std::move(w));
}

bool DoorTest::watchReady(const Watch& w) const {
  if (w.ready) return w.ready();
  if (w.onScreen) return viewportText().find(w.text) != std::string::npos;
  return line.transcript.find(w.text, w.from == std::string::npos ? 0 : w.from) != std::string::npos;
}

int ScriptedShell::run(pc::Machine& m, const std::string& commandLine) {
  return onRun ? onRun(m, commandLine) : pc::runCommandLine(m, commandLine);
}

void DoorTest::onIdle() {
  ++idleCount;
  line.flushOutput();  // as a host line writes what it holds while the door waits
  if (!watches.empty()) {
    if (watchReady(watches.front())) {
      // The watch is popped and the next one's start set before the action runs, so the action may
      // add watches, and output it causes counts for the next.
      auto then = std::move(watches.front().then);
      watches.pop_front();
      if (!watches.empty() && watches.front().from == std::string::npos) watches.front().from = line.transcript.size();
      then();
      emptyIdles_ = 0;
    } else {
      // Time passes here whatever tickOnIdle says, so the door's timeouts still run. 200000
      // fruitless idles are about 55 hours of door time.
      clock.advance(1);
      if (++emptyIdles_ > 200000) throw std::runtime_error("the door waits for ever");
    }
    return;
  }
  if (!script.empty()) {
    auto step = std::move(script.front());
    script.pop_front();
    step();
    emptyIdles_ = 0;
    return;
  }
  if (tickOnIdle) clock.advance(1);
  if (++emptyIdles_ > 200000) throw std::runtime_error("the door waits for ever");
}

void DoorTest::keys(std::initializer_list<uint16_t> words) {
  for (uint16_t w : words) m.keyboard.press(w);
}

void DoorTest::typeLocal(const std::string& text) {
  for (unsigned char c : text) m.keyboard.press(pc::keyWordForAscii(c));
}

std::string DoorTest::row(int r) const {
  std::string s = m.screen.rowText(r - 1);
  while (!s.empty() && (s.back() == ' ')) s.pop_back();
  return s;
}

std::string DoorTest::cells(int r, int c, int n) const {
  return m.screen.rowText(r - 1).substr(size_t(c - 1), size_t(n));
}

std::string DoorTest::viewportText() const {
  std::string out;
  // Rows 24 and 25 are left out, so onceShown() never sees the status rows.
  for (int r = 1; r <= 23; ++r) out += row(r) + "\n";
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  return out;
}

void DoorTest::writeFile(const std::string& relative, const std::string& bytes) {
  std::ofstream f(path(relative), std::ios::binary);
  f << bytes;
}

std::string DoorTest::readFile(const std::string& relative) const {
  std::ifstream f(path(relative), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void DoorTest::makeDir(const std::string& relative) { ::mkdir(path(relative).c_str(), 0755); }

void DoorTest::remoteCall(uint16_t rate, int16_t comPort) {
  // The door counts ports from 1, the machine from 0: COM1 is port 0.
  m.attachLine(comPort - 1, &line);
  door::core.localMode = 0;
  door::DOORINFO.comPort = comPort;
  door::DOORINFO.dteRate = rate;
  reopenPort(comPort, rate);
}

void DoorTest::reopenPort(int16_t comPort, uint16_t rate) {
  // A failed ASSERT leaves only this function; the calling test runs on, marked as failed.
  ASSERT_EQ(serial::COMOPEN(int16_t(comPort - 1), rate, 0, 0), 0);
  ASSERT_EQ(serial::COMSETUP(0, 8), 0);
  door::core.localMode = 0;
}

int64_t DoorTest::at(int y, int mo, int d, int h, int mi, int s) {
  pc::ManualClock c;
  c.set(pc::DateTime{y, mo, d, h, mi, s});
  return c.seconds();
}

}  // namespace yxtest

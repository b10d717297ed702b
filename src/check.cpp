// The dry start-up. The door's own routines read the configuration and the
// board's files on a machine of their own: a clock that moves a second at
// every wait (so that the door's pauses cost nothing), no screen, and on each
// port a line is given for a stand-in line that takes and says nothing. The
// routines run one by one, with no error trap, so that a run-time failure
// comes back here with its number and the file it was reading. Nothing is
// opened for a caller and no file is written: the start-up only reads.
#include "check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include "app/yarvex.h"
#include "door/core/door.h"
#include "door/core/doorinfo.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "host/lines.h"
#include "pc/ascii.h"
#include "pc/errors.h"
#include "pc/machine.h"
#include "pc/uart_registers.h"

namespace check {

namespace {

// A port's far end for the check: carrier and room to send, nothing more.
class StandInLine : public pc::SerialLine {
 public:
  uint8_t modemLines() override { return pc::modem::kCts | pc::modem::kDcd; }
  void transmit(uint8_t) override {}
  int receive() override { return -1; }
};

// Every wait of the door moves the clock on by a second.
struct SkippingIdler : pc::Idler {
  explicit SkippingIdler(pc::ManualClock& c) : clock(c) {}
  void idle(int) override { clock.advance(1); }
  pc::ManualClock& clock;
};

// The files the door opens, or finds missing, in order.
struct Reads : pc::MachineObserver {
  struct Read {
    std::string name, hostPath;
    int failure;
  };
  std::vector<Read> reads;
  void fileOpened(const std::string& name, const std::string& hostPath, pc::Share, int failure) override {
    if (!reads.empty() && reads.back().name == name && reads.back().failure == failure) return;
    reads.push_back({name, hostPath, failure});
  }
};

// Lines in a text file as the door reads them (CR LF or LF ends one).
int countLines(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::string failureText(int number) {
  switch (number) {
    case pc::err::kFileNotFound: return "no such file";
    case pc::err::kPathNotFound: return "no such directory (or its drive is not mapped: --drive X=DIR)";
    case pc::err::kPathFileAccess: return "a directory where a file is named";
    case pc::err::kPermissionDenied: return "permission denied";
    case pc::err::kBadFileName: return "not a name the door can use";
    case pc::err::kOverflow: return "a number out of range for its field";
    case pc::err::kDeviceIoError: return "cannot be read";
    case pc::err::kBadRecordNumber: return "the caller's user record number is below 1";
    default: return "run-time failure " + std::to_string(number);
  }
}

class Checker {
 public:
  explicit Checker(const host::Options& options) : options_(options), idler_(clock_), machine_(clock_) {}
  int run(bool quiet);
  std::vector<std::string> warnings;
  std::string localCallOnALine;  // what checkPort found, for a real run's start

 private:
  bool setUp();
  bool runStep(const std::function<void()>& step, const std::string& file);
  void readFiles();
  void checkPort();
  void checkAreas();
  void checkPrograms();
  void problem(const std::string& file, const std::string& reason) {
    if (!quiet_) std::fprintf(stderr, "yarvex: %s: %s\n", file.c_str(), reason.c_str());
    stops_ = true;
  }
  void warning(const std::string& file, const std::string& reason) {
    if (!quiet_) std::fprintf(stderr, "yarvex: %s: warning: %s\n", file.c_str(), reason.c_str());
    warnings.push_back(file + ": " + reason);
  }
  std::string shown(const std::string& dosName) const;
  std::string dropFile() const;

  const host::Options& options_;
  pc::ManualClock clock_;
  SkippingIdler idler_;
  pc::Machine machine_;
  StandInLine lines_[2];
  Reads reads_;
  bool quiet_ = false;
  bool stops_ = false;
  bool haveConfig_ = false;
};

// A DOS name with the host path it leads to.
std::string Checker::shown(const std::string& dosName) const {
  pc::HostPath hp = machine_.dos.resolve(dosName);
  return hp.path.empty() || hp.path == dosName ? dosName : dosName + " (" + hp.path + ")";
}

std::string Checker::dropFile() const {
  std::string wanted = door::DOORINFO.isPcBoard == 1 ? "PCBOARD.SYS" : "DOOR.SYS";
  for (auto it = reads_.reads.rbegin(); it != reads_.reads.rend(); ++it) {
    std::string upper = pc::ascii::upper(it->name);
    if (upper.size() >= wanted.size() && upper.compare(upper.size() - wanted.size(), wanted.size(), wanted) == 0)
      return shown(it->name);
  }
  return wanted;
}

bool Checker::setUp() {
  pc::setMachine(&machine_);
  machine_.hooks.idler = &idler_;
  machine_.setCommandTail(options_.tail);
  for (const auto& [letter, dirs] : options_.drives) {
    std::string why;
    std::string flag = std::string("--drive ") + letter + "=" + dirs;
    if (!machine_.dos.mapDrive(letter, dirs, &why)) {
      problem(flag, why);
      continue;
    }
    size_t from = 0;
    for (;;) {  // each directory of a search list
      size_t colon = dirs.find(':', from);
      std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      struct stat st {};
      if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        warning(dir, std::string("no such directory in the search list of drive ") + letter + ":");
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  machine_.dos.adoptHostDirectory();
  for (int i = 0; i < 2; ++i) {
    if (options_.com[i].empty()) continue;
    std::string why;
    if (!host::validLineForm(options_.com[i], &why))
      problem("--com" + std::to_string(i + 1) + " " + options_.com[i], why);
    else machine_.attachLine(i, &lines_[i]);
  }
  machine_.dos.observer = &reads_;
  return !stops_;
}

// One of the door's routines, with no error trap: false after telling what
// stopped it. `file` is the file it reads (empty: the last one it opened).
bool Checker::runStep(const std::function<void()>& step, const std::string& file) {
  size_t before = reads_.reads.size();
  machine_.errorHandler = nullptr;
  pc::RunResult r = pc::runProgram([&] {
    step();
    machine_.errorHandler = nullptr;  // OPENCONFIG installs the door's trap
  });
  for (size_t i = before; i < reads_.reads.size(); ++i) {
    const Reads::Read& read = reads_.reads[i];
    if (!quiet_ && read.failure == 0) std::printf("reads %s\n", shown(read.name).c_str());
  }
  // A file that is not there ends a routine without a run-time failure.
  for (size_t i = before; i < reads_.reads.size(); ++i) {
    const Reads::Read& read = reads_.reads[i];
    if (read.failure != 0 && r.ending == pc::Ending::Ended && i + 1 == reads_.reads.size()) {
      problem(read.hostPath.empty() ? read.name : shown(read.name), failureText(read.failure));
      return false;
    }
  }
  if (r.ending == pc::Ending::Ended) return true;
  std::string name = file;
  std::string host;
  if (name.empty() && reads_.reads.size() > before) {
    name = reads_.reads.back().name;
    host = reads_.reads.back().hostPath;
  } else {
    host = machine_.dos.resolve(name).path;
  }
  std::string where = host.empty() || host == name ? name : name + " (" + host + ")";
  if (r.failure == pc::err::kInputPastEnd && !host.empty()) {
    int lines = countLines(host);
    problem(where, "ends after line " + std::to_string(lines) + ": the door reads a line " + std::to_string(lines + 1) +
                       " there");
  } else {
    problem(where, failureText(r.failure));
  }
  return false;
}

void Checker::readFiles() {
  std::string config = options_.tail <= std::string(" ") ? std::string("yarvex.cnf") : options_.tail;
  if (!runStep([&] { door::OPENCONFIG(config); }, config)) return;
  if (!door::core.configFile) return;  // "Could Not Read": told as the file missing
  haveConfig_ = true;
  door::prepareMonthTable();
  door::DOORINFO.now = door::GETTIME();
  door::DOORINFO.startTime = door::DOORINFO.now;
  int16_t result = 0;
  if (!runStep([&] { result = door::READBBSCONFIG(); }, "")) return;
  if (result != 0) return;  // the file missing, told above
  if (!runStep([&] { result = door::READDROPFILE(); }, "")) return;
  if (result != 0) return;
  checkPort();
  yarvex::cfg.configName = config;
  if (!runStep([] { yarvex::readConfigItems(); }, config)) return;
}

void Checker::checkPort() {
  const int port = door::DOORINFO.comPort;
  const std::string file = dropFile();
  bool anyLine = !options_.com[0].empty() || !options_.com[1].empty();
  if (port == 0) {
    if (anyLine) {
      localCallOnALine = file + ": names COM0: (a local call) while --com" +
                         std::string(options_.com[0].empty() ? "2" : "1") + " is given: the caller would see nothing";
      problem(file, localCallOnALine.substr(file.size() + 2));
    }
    return;
  }
  if (port > 2 || options_.com[port - 1].empty()) {
    problem(file, "names COM" + std::to_string(port) + ": but " +
                      (port > 2 ? std::string("the door drives COM1: and COM2: only")
                                : "no --com" + std::to_string(port) + " is given") +
                      " (the door would say \"Could Not Initialize Communications Port\")");
    return;
  }
  int16_t opened = -1;
  runStep([&] { opened = door::openCallersPort(); }, file);
  if (opened != 0)
    problem(file, "gives the rate " + std::to_string(door::DOORINFO.dteRate) + ", which the door's UART cannot take (" +
                      std::to_string(pc::uart::kRates.front()) + " to " + std::to_string(pc::uart::kRates.back()) +
                      "; yarvex-dropfile brings a DOOR.SYS down to " + std::to_string(pc::uart::kRates.back()) + ")");
  else serial::COMCLOSE();
}

void Checker::checkAreas() {
  const yarvex::Config& c = yarvex::cfg;
  auto writableDir = [](const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; };
  // Item 15: the files area, where downloads come from and uploads go.
  pc::HostPath area = machine_.dos.resolve(c.fileDirectory);
  struct stat st {};
  if (area.path.empty() || ::stat(area.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    problem(shown(c.fileDirectory), "the files area (item 15 of " + c.configName + ") is not a directory");
  } else if (!writableDir(area.path)) {
    warning(shown(c.fileDirectory), "the files area cannot be written: uploads would fail");
  }
  // Item 4: the file list, which the door makes with `dir` where it names.
  pc::HostPath list = machine_.dos.resolve(c.fileListName);
  std::string parent = list.path.empty() ? "" : list.path.substr(0, list.path.rfind('/') + 1);
  if (list.path.empty() || parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    problem(shown(c.fileListName), "the file list (item 4 of " + c.configName +
                                       ") is in no directory there (the door would say \"Can't locate File List\")");
  } else if (!writableDir(parent)) {
    problem(shown(c.fileListName), "the file list's directory cannot be written");
  }
}

void Checker::checkPrograms() {
  const yarvex::Config& c = yarvex::cfg;
  for (int i = 1; i <= 5; ++i) {
    const std::string& letter = c.protocolLetter[i];
    if (letter.empty() || letter == " ") continue;
    std::string missing;
    for (const char* direction : {"S", "R"}) {
      std::string batch = std::string("EXT") + direction + letter + ".BAT";
      pc::HostPath hp = machine_.dos.resolve(batch);
      struct stat st {};
      if (hp.path.empty() || ::stat(hp.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        missing += (missing.empty() ? "" : ", ") + shown(batch);
    }
    if (!missing.empty())
      warning(c.configName, "protocol " + letter + " (item " + std::to_string(8 + i) + ") has no batch file " +
                                missing + ": choosing it gives the caller the door's message");
  }
  const char* path = std::getenv("PATH");
  for (const char* program : {"sz", "rz"}) {
    bool found = false;
    std::string dirs = path ? path : "";
    size_t from = 0;
    while (!found) {
      size_t colon = dirs.find(':', from);
      std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      found = ::access(candidate.c_str(), X_OK) == 0;
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    if (!found)
      warning(program, "not found on PATH: the sample's batch files run it for ZMODEM (apt-get install lrzsz)");
  }
}

int Checker::run(bool quiet) {
  quiet_ = quiet;
  yarvex::resetDoorState();
  if (setUp()) readFiles();
  if (!quiet_ && !stops_ && haveConfig_) {
    checkAreas();
    checkPrograms();
  }
  if (!quiet_) {
    if (stops_) {
      std::printf("yarvex: a call would not start\n");
    } else {
      const door::DoorRecord& d = door::DOORINFO;
      std::printf("yarvex: a call would start: node %d, %s, %s, %d minutes\n", d.nodeNumber, d.userName.c_str(),
                  d.comPort == 0
                      ? "a local call"
                      : ("COM" + std::to_string(d.comPort) + ": at " + std::to_string(d.dteRate) + " bit/s").c_str(),
                  int(d.minutesAllowed));
    }
  }
  machine_.dos.observer = nullptr;
  for (int i = 0; i < 2; ++i) machine_.attachLine(i, nullptr);
  yarvex::resetDoorState();
  pc::setMachine(nullptr);
  return stops_ ? 1 : 0;
}

}  // namespace

int run(const host::Options& options) {
  Checker checker(options);
  return checker.run(false);
}

std::vector<std::string> startWarnings(const host::Options& options) {
  if (options.com[0].empty() && options.com[1].empty()) return {};
  Checker checker(options);
  checker.run(true);
  std::vector<std::string> out;
  if (!checker.localCallOnALine.empty()) out.push_back(checker.localCallOnALine);
  return out;
}

}  // namespace check

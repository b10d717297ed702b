// The dry start. The host's steps are taken as a real start takes them, but
// only tried (start::Mode::Dry). Then the door itself runs, MAIN from its
// first line, on a machine of its own: a clock that moves a second at every
// wait (so that the door's pauses cost nothing), no screen, a stand-in line
// on each port given, and a command shell that runs nothing. The door's own
// error trap and ways out are in place, exactly as in a call; the run stops
// at the door's first wait for its caller, where the call has begun. How
// the door ended before that, if it did, is what keeps a call from
// starting, and its note (pc::noteEnd) and the files it opened say why.
// Nothing is opened for a caller and no file is written.
#include "check.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/yarvex.h"
#include "door/core/doorinfo.h"
#include "host/term_restore.h"
#include "pc/ascii.h"
#include "pc/errors.h"
#include "pc/machine.h"
#include "pc/substitutes.h"
#include "pc/trace.h"
#include "pc/uart_registers.h"
#include "start.h"

namespace check {

namespace {

// A port's far end for the check: carrier and room to send, nothing more.
class StandInLine : public pc::SerialLine {
 public:
  uint8_t modemLines() override { return pc::uart::kMsrCtsAndDcd; }
  void transmit(uint8_t) override {}
  int receive() override { return -1; }
};

// The door's waits. Once the door's way out has been taken (its note is
// there) a wait is one of its pauses on the way, and moves the clock on a
// second. A wait before that is the door waiting for its caller (a key at
// the news, the menu, the entry check): the start is over, and the dry run
// ends there.
class StopAtTheCaller : public pc::Idler {
 public:
  StopAtTheCaller(pc::ManualClock& clock, pc::Machine& machine) : clock_(clock), machine_(machine) {}
  void idle(int) override {
    if (machine_.endNote.reason == pc::EndReason::Unknown) {
      reachedCaller = true;
      pc::endProgram();
    }
    clock_.advance(1);
  }
  bool reachedCaller = false;

 private:
  pc::ManualClock& clock_;
  pc::Machine& machine_;
};

// The commands the door would run at the start (the file list made with
// `dir`) are not run: they would write.
struct RunsNothing : pc::CommandShell {
  int run(pc::Machine&, const std::string&) override { return 0; }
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

// Lines in a text file as the door reads them (CR LF, LF or CR ends one;
// Ctrl-Z ends the text), read a block at a time: a huge file costs its
// reading, never its size in memory.
long long countLines(const std::string& hostPath) {
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  char buf[1 << 16];
  long long lines = 0;
  bool open = false;     // bytes of a line not ended yet
  bool afterCr = false;  // a LF next is part of the same line end
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      if (afterCr) {
        afterCr = false;
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      const char* stop = end;
      for (char c : {'\r', '\n', '\x1a'})
        if (const void* q = std::memchr(p, c, size_t(stop - p))) stop = static_cast<const char*>(q);
      if (stop > p) open = true;
      if (stop == end) break;
      if (*stop == '\x1a') {
        ::close(fd);
        return lines + open;
      }
      ++lines;
      open = false;
      afterCr = *stop == '\r';
      p = stop + 1;
    }
  }
  ::close(fd);
  return lines + open;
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

// Text from the board's files as the sysop's terminal should see it: a
// control character is shown as ^X (and DEL as ^?), never sent as it is.
std::string visible(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      out += '^';
      out += char(c == 0x7F ? '?' : c + 0x40);
    } else {
      out += char(c);
    }
  }
  return out;
}

// A DOS name as a sysop would write it: the door joins a path that ends in
// a backslash and a name that begins with one ("D:\" and "\DOOR.SYS").
std::string tidyDosName(const std::string& name) {
  std::string out;
  for (char c : name)
    if (!(c == '\\' && !out.empty() && out.back() == '\\')) out += c;
  return out;
}

// Whether `name` (a DOS name) is `file` or a path that ends in it.
bool namesFile(const std::string& name, const std::string& file) {
  std::string n = pc::ascii::upper(name), f = pc::ascii::upper(file);
  return n.size() >= f.size() && n.compare(n.size() - f.size(), f.size(), f) == 0 &&
         (n.size() == f.size() || n[n.size() - f.size() - 1] == '\\' || n[n.size() - f.size() - 1] == ':');
}

class Checker {
 public:
  explicit Checker(const host::Options& options) : options_(options), node_(clock_), stopper_(clock_, node_.machine) {}
  int run(bool quiet);
  std::string localCallOnALine;  // what the port's check found, for a real run's start

 private:
  void lookAtDrives();
  void runTheDoor();
  void tellTheEnd();
  void tellRuntimeFailure(const pc::EndNote& note);
  void tellPortFailure();
  void lookAtPort();
  void lookAtAreas();
  void lookAtPrograms();
  void lookAtDescriptors();
  // Names and paths come from the board's files: shown, never sent raw.
  void problem(const std::string& file, const std::string& reason) {
    if (!quiet_) std::fprintf(stderr, "yarvex: %s: %s\n", visible(file).c_str(), visible(reason).c_str());
    stops_ = true;
  }
  void warning(const std::string& file, const std::string& reason) {
    if (!quiet_) std::fprintf(stderr, "yarvex: %s: warning: %s\n", visible(file).c_str(), visible(reason).c_str());
  }
  std::string shown(const std::string& dosName) const;
  const Reads::Read* lastOpenOf(const std::string& file, bool failed) const;
  std::string dropFile() const;

  const host::Options& options_;
  pc::ManualClock clock_;
  start::Node node_;
  StopAtTheCaller stopper_;
  RunsNothing noCommands_;
  pc::Substitutes substitutes_{&stopper_, &noCommands_};
  StandInLine lines_[2];
  Reads reads_;
  pc::RunResult result_;
  bool quiet_ = false;
  bool stops_ = false;
};

// A DOS name with the host path it leads to.
std::string Checker::shown(const std::string& dosName) const {
  std::string name = tidyDosName(dosName);
  pc::HostPath hp = node_.machine.dos.resolve(dosName);
  return hp.path.empty() || hp.path == name ? name : name + " (" + hp.path + ")";
}

const Reads::Read* Checker::lastOpenOf(const std::string& file, bool failed) const {
  for (auto it = reads_.reads.rbegin(); it != reads_.reads.rend(); ++it)
    if (namesFile(it->name, file) && (it->failure != 0) == failed) return &*it;
  return nullptr;
}

std::string Checker::dropFile() const {
  std::string wanted = door::DOORINFO.isPcBoard == 1 ? "PCBOARD.SYS" : "DOOR.SYS";
  const Reads::Read* read = lastOpenOf(wanted, false);
  return read ? shown(read->name) : wanted;
}

// Directories of a drive's search list that are missing: the drive still
// works with the others.
void Checker::lookAtDrives() {
  for (const auto& [letter, dirs] : options_.drives) {
    size_t from = 0;
    for (;;) {
      size_t colon = dirs.find(':', from);
      std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
      struct stat st {};
      if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        warning(dir, std::string("no such directory in the search list of drive ") + letter + ":");
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
}

void Checker::runTheDoor() {
  // The node's trace (open already on a real start) is of the call, not of this run.
  struct TraceOff {
    pc::trace::Sink* saved = pc::trace::sink;
    TraceOff() { pc::trace::sink = nullptr; }
    ~TraceOff() { pc::trace::sink = saved; }
  } traceOff;
  pc::Machine& m = node_.machine;
  pc::setMachine(&m);
  m.useSubstitutes(&substitutes_);
  m.setCommandTail(options_.tail);
  // A real start runs this quietly, with the signals its own: a stop asked
  // for meanwhile ends the dry run. (`--check` itself installs no handlers:
  // SIGINT simply ends it, which costs nothing, since it writes nothing.)
  m.stopRequested = [] { return host::TerminalGuard::stopRequested() || host::TerminalGuard::hangUpSignalled(); };
  for (int i = 0; i < 2; ++i)
    if (!options_.com[i].empty()) m.attachLine(i, &lines_[i]);
  m.dos.observer = &reads_;
  result_ = pc::runProgram([] { yarvex::MAIN(); });
  if (!quiet_)
    for (const Reads::Read& read : reads_.reads)
      if (read.failure == 0) std::printf("reads %s\n", visible(shown(read.name)).c_str());
  m.dos.observer = nullptr;
  for (int i = 0; i < 2; ++i) m.attachLine(i, nullptr);
}

// How the door ended before it reached its caller, in words a sysop can act on.
void Checker::tellTheEnd() {
  const pc::EndNote& note = node_.machine.endNote;
  const door::DoorRecord& d = door::DOORINFO;
  const std::string config = yarvex::cfg.configName;
  using pc::EndReason;
  if (result_.ending == pc::Ending::FailedWithoutHandler) {
    tellRuntimeFailure(pc::EndNote{EndReason::RuntimeFailure, result_.failure, node_.machine.fileInUse});
    return;
  }
  switch (note.reason) {
    case EndReason::CouldNotRead: {
      const Reads::Read* missing = lastOpenOf(note.name, true);
      std::string words = " (the door would say \"Could Not Read " + note.name + "\")";
      if (missing) problem(shown(missing->name), failureText(missing->failure) + words);
      else problem(note.name, "cannot be read" + words);
      return;
    }
    case EndReason::RuntimeFailure: tellRuntimeFailure(note); return;
    case EndReason::WrongVersion: {
      const Reads::Read* read = lastOpenOf(note.name, false);
      problem(read ? shown(read->name) : note.name,
              "not the version the door reads (the door would say \"Wrong Version Of " + note.name + "!\")");
      return;
    }
    case EndReason::PortFailure: tellPortFailure(); return;
    case EndReason::Refused:
      problem(dropFile(), "the caller's security level is " + std::to_string(d.securityLevel) + ", below the " +
                              std::to_string(yarvex::cfg.minSecurity) + " that item 8 of " + config +
                              " asks of a restricted door (item 17): every call would be turned away");
      return;
    case EndReason::TimeUsedUp:
      problem(dropFile(), "gives the caller " + std::to_string(d.minutesAllowed) +
                              " minutes: the call would end at once (\"Your Time Has Expired!\")");
      return;
    default: problem(config, "the door ended before it reached the caller"); return;
  }
}

void Checker::tellRuntimeFailure(const pc::EndNote& note) {
  std::string words =
      " (the door would say \"Error in Module ZELTRIX. Error # = " + std::to_string(note.number) + "\" and end)";
  if (note.name.empty()) {
    problem(yarvex::cfg.configName, failureText(note.number) + words);
    return;
  }
  std::string where = shown(note.name);
  std::string host = node_.machine.dos.resolve(note.name).path;
  if (note.number == pc::err::kInputPastEnd && !host.empty()) {
    long long lines = countLines(host);
    problem(where, "ends after line " + std::to_string(lines) + ": the door reads a line " + std::to_string(lines + 1) +
                       " there" + words);
  } else {
    problem(where, failureText(note.number) + words);
  }
}

void Checker::tellPortFailure() {
  const int port = door::DOORINFO.comPort;
  const std::string file = dropFile();
  const std::string words = " (the door would say \"Could Not Initialize Communications Port\")";
  if (port > 2 || port < 1 || options_.com[port - 1].empty()) {
    problem(file, "names COM" + std::to_string(port) + ": but " +
                      (port > 2 || port < 1 ? std::string("the door drives COM1: and COM2: only")
                                            : "no --com" + std::to_string(port) + " is given") +
                      words);
    return;
  }
  problem(file, "gives the rate " + std::to_string(door::DOORINFO.dteRate) + ", which the door's UART cannot take (" +
                    std::to_string(pc::uart::kRates.front()) + " to " + std::to_string(pc::uart::kRates.back()) +
                    "; yarvex-dropfile brings a DOOR.SYS down to " + std::to_string(pc::uart::kRates.back()) + ")" +
                    words);
}

// A local call on a node with a line: the door runs, and its caller sees nothing.
void Checker::lookAtPort() {
  if (door::DOORINFO.comPort != 0 || (options_.com[0].empty() && options_.com[1].empty())) return;
  const std::string file = dropFile();
  localCallOnALine = file + ": names COM0: (a local call) while --com" +
                     std::string(options_.com[0].empty() ? "2" : "1") + " is given: the caller would see nothing";
  problem(file, localCallOnALine.substr(file.size() + 2));
}

// What spoils only part of a call: warnings.
void Checker::lookAtAreas() {
  const yarvex::Config& c = yarvex::cfg;
  auto writableDir = [](const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; };
  // Item 15: the files area, where downloads come from and uploads go.
  pc::HostPath area = node_.machine.dos.resolve(c.fileDirectory);
  struct stat st {};
  if (area.path.empty() || ::stat(area.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    warning(shown(c.fileDirectory),
            "the files area (item 15 of " + c.configName + ") is not a directory: downloads and uploads would fail");
  } else if (!writableDir(area.path)) {
    warning(shown(c.fileDirectory), "the files area cannot be written: uploads would fail");
  }
  // Item 4: the file list, which the door makes with `dir` where it names.
  pc::HostPath list = node_.machine.dos.resolve(c.fileListName);
  std::string parent = list.path.empty() ? "" : list.path.substr(0, list.path.rfind('/') + 1);
  if (list.path.empty() || parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    warning(shown(c.fileListName), "the file list (item 4 of " + c.configName +
                                       ") is in no directory there (the door would say \"Can't locate File List\")");
  } else if (c.dirListMode != 0 && !writableDir(parent)) {
    warning(shown(c.fileListName), "the file list's directory cannot be written: the list would not be made anew");
  }
}

void Checker::lookAtPrograms() {
  const yarvex::Config& c = yarvex::cfg;
  for (int i = 1; i <= 5; ++i) {
    const std::string& letter = c.protocolLetter[i];
    if (letter.empty() || letter == " ") continue;
    std::string missing;
    for (const char* direction : {"S", "R"}) {
      std::string batch = std::string("EXT") + direction + letter + ".BAT";
      pc::HostPath hp = node_.machine.dos.resolve(batch);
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

void Checker::lookAtDescriptors() {
  std::string why = descriptorShortage();
  if (!why.empty()) warning("ulimit -n", why);
}

int Checker::run(bool quiet) {
  quiet_ = quiet;
  yarvex::resetDoorState();
  // A real start has taken its host steps already; the check takes them dry.
  bool hostReady = quiet || (start::prepare(options_, node_, start::Mode::Dry) < 0 &&
                             start::openLines(options_, node_, start::Mode::Dry) < 0);
  if (!hostReady) {
    stops_ = true;
  } else {
    if (quiet) {
      std::string why;
      for (const auto& [letter, dir] : options_.drives) node_.machine.dos.mapDrive(letter, dir, &why);
      node_.machine.dos.adoptHostDirectory();
    } else {
      lookAtDrives();
    }
    runTheDoor();
    if (stopper_.reachedCaller) lookAtPort();
    else if (!host::TerminalGuard::stopRequested()) tellTheEnd();
  }
  if (!quiet_ && !stops_) {
    lookAtAreas();
    lookAtPrograms();
    lookAtDescriptors();
  }
  if (!quiet_) {
    if (stops_) {
      std::printf("yarvex: a call would not start\n");
    } else {
      const door::DoorRecord& d = door::DOORINFO;
      std::printf(
          "yarvex: a call would start: node %d, %s, %s, %d minutes\n", d.nodeNumber, visible(d.userName).c_str(),
          d.comPort == 0 ? "a local call"
                         : ("COM" + std::to_string(d.comPort) + ": at " + std::to_string(d.dteRate) + " bit/s").c_str(),
          int(d.minutesAllowed));
    }
  }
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
  std::vector<std::string> out;
  std::string descriptors = descriptorShortage();
  if (!descriptors.empty()) out.push_back("ulimit -n: " + descriptors);
  if (options.com[0].empty() && options.com[1].empty()) return out;
  Checker checker(options);
  checker.run(true);
  if (!checker.localCallOnALine.empty()) out.push_back(checker.localCallOnALine);
  return out;
}

std::string descriptorShortage() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorsNeeded) return {};
  return "only " + std::to_string(limit.rlim_cur) + " open files are allowed; a call needs " +
         std::to_string(kDescriptorsNeeded) + " for its transfers and file list (batch files may fail at once)";
}

}  // namespace check

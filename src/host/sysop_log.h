// The sysop's log (--log FILE): one line per event, with the date, the time
// and the process id. It watches the machine from outside: the door's own
// code knows nothing of it. Writing never stops the call: a full disk only
// loses lines.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pc/devices.h"
#include "pc/pc.h"

namespace host {

// A file of the sysop's opened for appending (the log, the trace), or -1 with
// the reason: a symbolic link of another user is not followed, a FIFO with no
// reader is refused at once rather than holding the start, and only a file,
// a character device or a FIFO is taken. It is left non-blocking: a write
// to a FIFO whose reader stalls fails at once rather than waiting.
int openForAppending(const std::string& path, std::string* why);
// Whether openForAppending would take the path, found without creating or
// writing anything (for `yarvex --check`); false with the same reason. A
// FIFO is not opened (`fifo` is set): whether anything reads it shows only
// when the node starts.
bool canAppend(const std::string& path, std::string* why, bool* fifo);
// Whether a new file can be made at the path: its directory is there and
// may be written; false with the reason (as open(2) or bind(2) would give it).
bool canCreate(const std::string& path, std::string* why);

class SysopLog : public pc::MachineObserver {
 public:
  // PATH, "-" for standard error, or "syslog" (also "journal") for the
  // system's log. False with the reason when it cannot be opened: a path that
  // is a symbolic link owned by another user is refused (someone else's link
  // in a shared directory must not point the door's writes elsewhere).
  bool open(const std::string& path, std::string* why);
  bool isOpen() const { return fd_ >= 0 || syslog_; }
  // The log's descriptor, for batch files' complaints; -1 for syslog.
  int descriptor() const { return syslog_ ? -1 : fd_; }
  ~SysopLog() override;

  // How much an event matters: the system's log files it by that.
  enum class Level { Debug, Info, Notice, Warning, Error };
  void write(const std::string& event, Level level = Level::Info);
  // The node's number once the door knows it: syslog's identity becomes
  // yarvex-node<N>, so that each node's lines can be told apart.
  void setNode(int node);
  // Asked at each event for the node's number (0 while unknown).
  std::function<int()> nodeNumber;
  void fileOpened(const std::string& name, const std::string& hostPath, pc::Share share, int failure) override;
  void commandRan(const std::string& commandLine, const std::vector<std::string>& argv, int status,
                  int64_t milliseconds) override;
  // A key from the sysop's keyboard: the sysop keys are written with their use.
  void sysopKey(uint16_t word);
  // The last board file opened or found missing (for a run-time failure).
  const std::string& lastFile() const { return lastFile_; }
  // Lines the log could not take in the whole run, in words ("3 lines lost
  // (File too large)"); empty when none was lost.
  std::string lossReport() const;

 private:
  int fd_ = -1;
  bool own_ = false;
  bool syslog_ = false;  // fd_ is then the system log's datagram socket (or -1)
  static constexpr char kSyslogSocket[] = "/dev/log";
  bool connectSyslog();
  bool append(const std::string& line);
  int64_t lost_ = 0;        // lines the log did not take, in the whole run
  int64_t unreported_ = 0;  // of those, lines not yet told in the log itself
  int lastError_ = 0;
  bool cut_ = false;  // the last write stopped inside its line
  void toSyslog(const std::string& event, Level level);
  int node_ = 0;
  std::string ident_ = "yarvex";
  std::string lastFile_;
  int lastFailure_ = 0;
};

// What the end of the run was, from how the program came back, what its way
// out said and what the host saw (the board's signals, a stalled line).
struct EndFacts {
  pc::EndNote note;           // what the door's way out said
  bool hangUpSignal = false;  // SIGHUP from the board
  bool stopSignal = false;    // SIGTERM or SIGINT
  int unhandledFailure = 0;   // a run-time failure with no handler installed
  int stalledSeconds = 0;     // the line dropped a caller who took no output for that long
  std::string lineDropped;    // why the caller's line dropped, when it did
  std::string lastFile;
};
std::string describeEnd(const EndFacts& facts);

}  // namespace host

// The sysop's log (--log FILE): one line per event, with the date, the time
// and the process id. It watches the machine from outside: the door's own
// code knows nothing of it. Writing never stops the call: a full disk only
// loses lines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pc/devices.h"

namespace host {

class SysopLog : public pc::MachineObserver {
 public:
  // PATH, or "-" for standard error. False with the reason when it cannot be opened.
  bool open(const std::string& path, std::string* why);
  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  ~SysopLog() override;

  void write(const std::string& event);
  void fileOpened(const std::string& name, const std::string& hostPath, pc::Share share, int failure) override;
  void commandRan(const std::string& commandLine, const std::vector<std::string>& argv, int status,
                  int64_t milliseconds) override;
  // A key from the sysop's keyboard: the sysop keys are written with their use.
  void sysopKey(uint16_t word);
  // The last board file opened or found missing (for a run-time failure).
  const std::string& lastFile() const { return lastFile_; }

 private:
  int fd_ = -1;
  bool own_ = false;
  std::string lastFile_;
  int lastFailure_ = 0;
};

// What the end of the run was, from how the program came back and what the
// door showed last.
struct EndFacts {
  bool hangUpSignal = false;  // SIGHUP from the board
  bool stopSignal = false;    // SIGTERM or SIGINT
  int unhandledFailure = 0;   // a run-time failure with no handler installed
  std::string screen;         // the last local screen as text
  std::string lastFile;
};
std::string describeEnd(const EndFacts& facts);

}  // namespace host

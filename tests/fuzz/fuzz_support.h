// What the fuzz targets share: a board laid out from examples/sample in a
// directory of the process's own, a line whose far end the harness holds,
// and one call of the door on a fresh machine with the door's records reset
// and a short scripted caller, as the unit tests' DoorTest builds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/board_records.h"
#include "pc/machine.h"
#include "pc/substitutes.h"

namespace yxfuzz {

// A finding that is no crash of its own: the message, then abort().
[[noreturn]] void finding(const char* what, const std::string& detail = "");

// YX_FUZZ_TRACE set: each call's transcript and last screen go to stderr
// (to rerun one input and see what the door did).
bool tracing();

// Bytes in hex for a finding's text, the first `limit` of them.
std::string hex(const std::string& s, size_t limit = 64);

// A property a target names, left unchecked in this run because
// YX_FUZZ_KNOWN (names separated by commas) lists it: a fault already
// known, so that a long run looks past it for others.
bool known(const char* property);

// Files.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
void makeDir(const std::string& path);
void removeFile(const std::string& path);

// A directory made for this process (under $YX_FUZZ_TMP, else $TMPDIR or
// /tmp), removed when the process ends normally. The real path.
std::string processDirectory(const std::string& tag);

// The input cut at each `marker`: at most `parts` pieces; a missing piece
// is absent (`present` false).
struct Piece {
  std::string bytes;
  bool present = false;
};
std::vector<Piece> split(const uint8_t* data, size_t size, const std::string& marker, size_t parts);
inline const std::string kSplit = "\n==8<==\n";

// --- the board ------------------------------------------------------------------

// The board's records (ZELBBS.CNF, the PCBoard fixture of the unit tests):
// common/board_records.h.
using yxrecords::crlfLines;
using yxrecords::pcboardDatLines;
using yxrecords::pcboardSys;
using yxrecords::pcboardUsers;
using yxrecords::zelRecord;

// examples/sample copied into a directory of the process: bbs/ with
// DOOR.SYS (`dropFile` of the sample) and ZELBBS.CNF, door/, files/,
// users/; and pcb/ with the PCBoard fixture. Drive C: is `root`.
struct Board {
  explicit Board(const std::string& dropFile = "door-node1.sys");
  std::string root;
  std::string path(const std::string& relative) const { return root + "/" + relative; }
};

// --- the caller's line -----------------------------------------------------------

class ScriptLine : public pc::SerialLine {
 public:
  uint8_t modemLines() override { return uint8_t(pc::uart::kMsrCts | (dcd ? pc::uart::kMsrDcd : 0)); }
  void transmit(uint8_t byte) override;
  int receive() override;
  void send(const std::string& bytes);
  bool empty() const { return incoming_.empty(); }
  bool dcd = true;
  size_t sentCount = 0;
  std::string tail;        // the last bytes sent
  std::string transcript;  // everything sent, when tracing

 private:
  std::deque<uint8_t> incoming_;
};

// --- one call of the door ----------------------------------------------------------

class Session : pc::Idler, pc::CommandShell {
 public:
  // The door's drive C: is `driveC`; its current directory the DOS
  // directory `doorDir` (C:\DOOR).
  Session(const std::string& driveC, const std::string& doorDir);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What the caller types, one entry each time the door waits for it (on
  // the line of the door's port, or the sysop's keyboard in a local call).
  // When they are used up and taken, the caller hangs up; a door still
  // running `kAfterHangUp` waits later is a finding in a remote call, and is
  // ended in a local one.
  std::vector<std::string> keys;
  static constexpr int kAfterHangUp = 4000;

  // Runs a program body (MAIN, or parts of it) on the machine.
  pc::RunResult run(const std::function<void()>& body);

  pc::ManualClock clock;
  pc::Substitutes substitutes_{this, this};
  pc::Machine m;
  ScriptLine com1, com2;
  std::vector<std::string> commands;  // command lines given to the shell
  int idlePoints = 0;                 // the times the door waited

 private:
  // The machine waits (the door has looked and found nothing three times
  // in a row): the caller types, or hangs up; the clock moves on a second.
  void idle(int timeoutMs) override;
  // Programs are not run: a command line is recorded. DIR lists; its
  // redirection is written only when it names a new file on the board,
  // which goes again when the call ends, so that the board stays as it was.
  int run(pc::Machine& machine, const std::string& commandLine) override;
  std::string driveC_;
  size_t next_ = 0;
  bool hungUp_ = false;
  bool remote_ = false;
  int afterHangUp_ = 0;
  int64_t startSeconds_ = 0;
  int untaken_ = 0;
  std::vector<std::string> created_;  // files the shell made on the board
};

}  // namespace yxfuzz

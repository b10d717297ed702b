// The DOS file layer: drives mapped to host directories, the current drive
// and directory, DOS and host paths, names found without regard to case, and
// a handle table of open files.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pc/devices.h"
#include "pc/pc.h"

namespace pc {

// Where a name leads on the host, or why it leads nowhere.
struct HostPath {
  std::string path;  // absolute host path; empty when `error` is set
  int error = 0;     // a run-time failure number (errors.h), 0 when found
};

class Dos {
 public:
  Dos();
  // --drive X=DIR, or X=DIR1:DIR2:... (a search list: a name is looked up in
  // each directory in turn, the first that holds it wins, and a new file is
  // made in the first). At least one of the directories must exist.
  bool mapDrive(char letter, const std::string& hostDirs, std::string* why = nullptr);
  // Takes the host's current directory as the current drive and directory.
  void adoptHostDirectory();

  // Resolves a DOS path (C:\PCB\DOOR.SYS, ..\X, NAME) or a host path
  // (/srv/bbs/door.sys). Existing components are found without regard to
  // case, an exact spelling preferred; a last component that does not exist
  // keeps its spelling (so that it can be created).
  HostPath resolve(const std::string& name) const;

  int currentDrive() const { return current_; }
  bool selectDrive(int drive);  // false when the drive is not mapped
  int driveCount() const { return 26; }
  // The current directory of a drive, without drive and leading backslash.
  std::optional<std::string> currentDirectory(int drive) const;
  int changeDirectory(const std::string& name);  // 0 or an error number
  // The host path of the current directory of the current drive.
  std::string hostCurrentDirectory() const;
  // Host path → DOS name (C:\FILES\X), when under a mapped drive.
  std::optional<std::string> dosName(const std::string& hostPath) const;

  // Handle table. A handle is the lowest number from 5 not in use, as
  // DOS gives them, so that it fits the 16-bit registers however many files
  // a call opens and closes.
  int open(const std::string& name, Share share, int* error);  // handle or -1
  void close(int handle);
  void closeAll();
  int fd(int handle) const;
  MachineObserver* observer = nullptr;  // told of every open

  // Buffered text reading state of a handle.
  struct Reader {
    std::array<uint8_t, 4096> buf{};
    size_t pos = 0, len = 0;
    bool eof = false;
  };
  Reader* reader(int handle);

  // Raw reads of a handle (File::readAt) go through a block read ahead of
  // them: a reader going forward through a file, as a display does 1 KiB at
  // a time, costs one read of the host's file per 64 KiB. The block stands
  // for the file's contents only briefly (kReadAheadMs), so that a file
  // another program changes is seen changed as a read now and then would
  // have seen it; a read elsewhere in the file is read as asked.
  struct ReadAhead {
    static constexpr size_t kSize = 64 * 1024;
    static constexpr int64_t kFreshMs = 10;
    // kSize bytes once used, in a mapping of their own: given back to the
    // system when the file closes, where a heap block of this size would
    // stay in the node's heap for the rest of the call.
    struct Block {
      uint8_t* bytes = nullptr;
      Block() = default;
      Block(const Block&) = delete;
      Block& operator=(const Block&) = delete;
      ~Block();
      bool map();  // false: no memory (the read is then made as asked)
    } data;
    int64_t offset = 0;      // of data[0] in the file
    size_t length = 0;       // bytes of data that hold the file (fewer at its end)
    int64_t readMs = -1;     // when it was read (monotonicMs), -1: never
    int64_t nextOffset = 0;  // where the last raw read ended: the next going forward
  };
  ReadAhead* readAhead(int handle);

 private:
  int openResolved(const HostPath& hp, const std::string& name, int* error);
  HostPath resolveBelow(const std::string& root, const std::vector<std::string>& base, const std::string& rest) const;
  std::array<std::string, 26> roots_;                    // host directory per drive, empty = unmapped
  std::array<std::vector<std::string>, 26> searchList_;  // further directories of a drive
  std::array<std::string, 26> cwd_;                      // per-drive current directory (components joined by '\')
  int current_ = 2;                                      // C:
  struct Handle {
    int fd = -1;
    std::unique_ptr<Reader> reader;
    std::unique_ptr<ReadAhead> readAhead;
  };
  std::map<int, Handle> handles_;             // by handle, so the lowest free one is found in order
  static constexpr int kFirstHandle = 5;      // 0 to 4 are the standard devices
  static constexpr int kLastHandle = 0xFFFF;  // what a 16-bit register holds
};

// One line of a DOS-style directory listing, and the whole listing.
std::string dirListing(const Dos& dos, const std::string& dosDirectory, int* error);

}  // namespace pc

// The application: configuration, entry check, menu, file list, transfers.
#pragma once
#include <cstdint>
#include <string>

namespace yarvex {

struct Config {  // NOLINT(bugprone-reserved-identifier): clang-tidy 14 sees the array assignment's own counter
  std::string configName;
  std::string fileListName;
  int16_t entrySeconds = 0;
  int16_t entryKey = 0;
  std::string entryPassword;
  int16_t minSecurity = 0;
  std::string protocolLetter[6];  // indices 1 to 5
  std::string fileDirectory;
  int16_t dirListMode = 0;
  char restrictedFlag = ' ';
  std::string dirCommand;
};

extern Config cfg;

// The door's own name and version, shown by the quit banner.
inline const std::string kDoorName = "Yarvex";
inline const std::string kDoorVersion = YX_VERSION;
// The mask character of the entry password.
constexpr char kPasswordMask = '*';

[[noreturn]] void MAIN();

// What the door is doing, for whoever watches the machine (the sysop's
// socket, the log): read from the door's records in this one place.
struct Activity {
  enum class What { Starting, Menu, Display, Transfer, Chat };
  int node = 0;
  std::string caller;
  int minutesLeft = 0;
  What what = What::Starting;
};
Activity activityNow();
// Where the caller is between the door's prompts, set by the menu and its
// commands: a display's "Press [Any Key]" prompt is still the display, the
// protocol and file-name prompts are the transfer, only the command prompt
// is the menu.
extern Activity::What place;

// Every record and shared value of the door as at program start: for what
// runs the door more than once in a process (the tests, the fuzz targets,
// the dry start-up of `--check`). The month table is left: it never changes
// after its first filling. The PCBoard records are locals of their reader.
void resetDoorState();

// Parts of MAIN, callable one by one.
void readConfigItems();
bool doorIsOpen();
void ENTRYCHECK();
void startScreens(bool open);
[[noreturn]] void menuLoop();
void TRANSFER(const std::string& direction);
bool plainFileName(const std::string& name);

}  // namespace yarvex

// The door core: start-up, every exit, the board's files, the clock and the
// time limits, and the small helpers the other routines share.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "door/core/doorinfo.h"

namespace door {

// Start-up and the exits (none of the exits returns).
void OPENCONFIG(const std::string& name);
void DOORINIT();
[[noreturn]] void RETURNTOBBS();
[[noreturn]] void FATALEXIT(const std::string& message);
[[noreturn]] void LOSTCARRIER();
[[noreturn]] void ERRORTRAP(int number);
// The end every way out shares: the configuration file and every other
// file closed, then the program's end.
[[noreturn]] void closeAndEnd();

// The caller's port opened and set up as at start-up (COMOPEN with
// comPort - 1 and the low 16 bits of dteRate, then COMSETUP with no parity
// and 8 data bits, released again when that fails); 0 when it is ready.
int16_t openCallersPort();
// The port could not be taken: the local message, and the program ends at once.
[[noreturn]] void portFailure();

// Helpers.
int16_t FILEMISSING(const std::string& name);
std::string TRIMNUL(const std::string& text);
void SPLITNAME();
void CAPFIRST();

// The board's files: PCBoard (isPcBoard 1) or the ZEL BBS package.
int16_t READBBSCONFIG();
int16_t READDROPFILE();
// PCBOARD.SYS's 128 bytes and the caller's 400-byte record of the users file.
using PcbSysRecord = std::array<uint8_t, 128>;
using PcbUserRecord = std::array<uint8_t, 400>;
int16_t READPCBSYS(PcbSysRecord& rec);
int16_t READPCBUSER(PcbUserRecord& rec);

// The clock.
int32_t GETTIME();
// Seconds from `earlier` to `later`, two GETTIME readings: taken modulo 2^32,
// so the count's wrap (in 2038) is just another second.
inline int32_t secondsBetween(int32_t later, int32_t earlier) { return int32_t(uint32_t(later) - uint32_t(earlier)); }
void TIMEMARK(int16_t mode);
void TIMELEFT();
void IDLECHECK();
// The idle limit: more than this many seconds without an answer ends the call.
constexpr int32_t kIdleSeconds = 240;
// The idle limit's way out ("No Response In 4 Minutes!").
[[noreturn]] void idleOut();
void PAUSE(int16_t seconds);

// The time of day "HH:MM:SS" of one clock reading.
std::string timeOfDay();

}  // namespace door

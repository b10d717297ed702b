// The terminal layer: what reaches the caller and the sysop. Dual output and
// colour, paging, file display, key input and the sysop keys, the status
// lines, the chat and the sysop's shell.
#pragma once
#include <cstdint>
#include <string>

namespace term {

// The door's colours.
namespace colour {
inline const std::string kNormal = "\x1b[0;1;33m";  // bright yellow: ordinary text
inline const std::string kPrompt = "\x1b[0;1;36m";  // bright cyan: prompts, chat greeting
inline const std::string kTyped = "\x1b[0;1;37m";   // bright white: what the caller types
inline const std::string kSysop = "\x1b[0;1;32m";   // bright green: the sysop's chat
inline const std::string kError = "\x1b[0;1;31m";   // bright red: errors and warnings
}  // namespace colour

// One character erased on a screen: back, blank, back.
inline const std::string kEraseUnit = "\b \b";
// The chat's word as it starts: 90 blanks.
inline const std::string kBlankWord(90, ' ');

// Prompt modes of the paging.
constexpr int16_t kMorePrompt = 0;
constexpr int16_t kAnyKeyPrompt = 1;

// The ASCII codes GETKEY gives that the door acts on, from the caller's
// line and the sysop's keyboard alike (the sysop's other keys by their key
// words, pc::key::doorCode(pc::key::kF10)).
namespace keycode {
constexpr int16_t kBackspace = 8, kLineFeed = 10, kCtrlK = 11, kEnter = 13, kCtrlX = 24, kEscape = 27;
constexpr int16_t kDelete = 127;
// No key: a status page was drawn, so the caller's colour must be set again.
constexpr int16_t kStatusRedrawn = -2;
}  // namespace keycode

struct TermState {
  // Paging.
  bool pagingOn = false;
  int16_t promptMode = kMorePrompt;
  bool continuousMode = false;
  bool stopRequested = false;
  bool redisplayRequested = false;
  // Chat.
  bool chatActive = false;
  int16_t chatWidth = 0;
  int16_t chatColumn = 0;
  int16_t wordPos = 0;
  std::string wordBuffer;
  bool wrapWithoutWord = false;
  // Status lines.
  bool userLineShown = false;
  std::string clockText;
  bool clockStarted = false;
  int32_t lastClockTime = 0;
  // Shell.
  std::string savedDirectory;
  // A send held back by a caller who takes nothing (whileSendWaits): inside
  // its hook (the door's own words from there are not held back), and when
  // the present wait began.
  bool inSendWait = false;
  int32_t sendWaitSince = 0;
};

extern TermState term;

// Dual output.
void SENDLINE(const std::string& text, int16_t bellFlag, int16_t newlineFlag);
void SENDANSI(const std::string& sequence);
void NEWLINES(int16_t count);
void BACKSPACE(int16_t count);
void CLEARSCREEN();
// The sysop half: text on the local screen, the door's cursor where it ended.
void localWrite(const std::string& text);
// To the caller, unless the call is local: output's one place of that
// rule. Input asks the line itself (GETKEY, the chat, the paging and the
// file display each read the caller's byte only when the call is not
// local), since each also does something of its own when nothing came.
void toCaller(const std::string& text);
void toCaller(uint8_t ch);

// Paging.
void MORECHECK();
void ANYKEY();

// File display.
void SHOWFILE(const std::string& name);

// Keys.
int16_t GETKEY();
void GETLINE(std::string& buffer, char maskChar = 0);
// The sysop's key `k` (as KEYREAD gives it) carried out as GETKEY does; its code.
int16_t sysopKey(int16_t k);
// True for a waiting key (KEYPEEK's word) that output serves at a line end:
// the function keys, Home, PgUp, End and PgDn.
bool isOutputSysopKey(int16_t peeked);
// Called while the driver waits for CTS (`first` at a wait's first look):
// the sysop's keys and the limits go on. False from inside itself: what the
// door sends from there (a warning, the exits' words) is not held back.
bool whileSendWaits(bool first);

// Status lines.
void STATUSLINE(int16_t statusMode);
void CLOCKUPDATE();

// Chat.
void CHATMODE();
void CHATCHAR(int16_t& ch);
void WRAPWORD();

// Shell.
void DOSSHELL();
std::string GETDIR();
void SETDIR(const std::string& directory);

}  // namespace term

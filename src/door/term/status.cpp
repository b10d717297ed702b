// The status lines on rows 24 and 25, black on light grey, for the sysop only.
#include "console/console.h"
#include "door/core/door.h"
#include "door/term/term.h"
#include "pc/pc.h"

namespace term {

namespace {

constexpr uint8_t kStatusAttr = 0x70;

// Padding never cuts: "7" at width 2 becomes " 7", but a text longer than its width is kept whole
// and pushes the later fields right.
std::string padLeft(const std::string& s, size_t n) { return s.size() >= n ? s : std::string(n - s.size(), ' ') + s; }
std::string padRight(const std::string& s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }
// The blank holds the place of a minus sign: 5 gives " 5" and -5 gives "-5", both two wide.
std::string withSignPlace(int32_t v) { return v >= 0 ? " " + std::to_string(v) : std::to_string(v); }

// The BIOS counts rows and columns from 0, so rows 23 and 24 here are screen rows 24 and 25. With
// AL at 0 the whole window is blanked instead of scrolled.
void clearStatusRows() {
  pc::Regs r;
  r.setAh(pc::video::kScrollUp);
  r.setAl(0);
  r.setBh(kStatusAttr);
  r.cx = uint16_t(23 << 8 | 0);
  r.dx = uint16_t(24 << 8 | 79);
  pc::intr(pc::kVideoInterrupt, r);
}

}  // namespace

// Both rows are blanked first, so a mode other than 0, 2 or 4 leaves them empty and userLineShown
// as it was.
void STATUSLINE(int16_t statusMode) {
  using door::DOORINFO;
  term.clockText = door::timeOfDay().substr(0, 5);
  int row = pc::cursorRow(), col = pc::cursorColumn();
  pc::viewPrint(1, 25);
  clearStatusRows();
  pc::locate(24, 1);
  pc::cursorVisible(false);
  if (statusMode == 0) {
    // This is a reference to the shared work text: whatever DOORINFO.workText held before the call
    // is lost.
    std::string& w = DOORINFO.workText;
    // The fields before logonTime fill 67 columns. With a five-character logonTime and two blanks
    // the clock starts at column 75, where CLOCKUPDATE rewrites it; a changed width here must be
    // matched there.
    w = padLeft(std::to_string(DOORINFO.nodeNumber), 2) + " (" +
        (door::core.localMode != 0 ? std::string("Local") : padLeft(std::to_string(DOORINFO.connectBaud), 5)) + ") " +
        padRight(DOORINFO.userName, 30) + std::string(26, ' ') + door::core.logonTime + "  " + term.clockText;
    console::STATUSWRITE(w);
    pc::locate(25, 1);
    w = " " + DOORINFO.lastDate + "  TO =" + withSignPlace(DOORINFO.timesOn) +
        "    Level =" + withSignPlace(DOORINFO.securityLevel) + "    U =" + withSignPlace(DOORINFO.uploads) +
        "    D =" + withSignPlace(DOORINFO.downloads) + "      [End]=Keys";
    console::STATUSWRITE(w);
    term.userLineShown = true;
  } else if (statusMode == 2) {
    console::STATUSWRITE("            [F5] = Dos Shell        [F8] = Twit            [F10] = Chat");
    pc::locate(25, 1);
    console::STATUSWRITE(std::string("          [Home] = User Info      [CF10] = Answer Page      [") + '\x18' +
                         '\x19' + "] = Time");
    term.userLineShown = false;
  } else if (statusMode == 4) {
    std::string& w = DOORINFO.workText;
    w = " " + padRight(DOORINFO.city, 29) + "   Home : " + DOORINFO.homePhone + "   Bus : " + DOORINFO.businessPhone;
    console::STATUSWRITE(w);
    pc::locate(25, 1);
    // Only the length of the password shows, as asterisks.
    w = " Pwrd : " + padRight(std::string(DOORINFO.password.size(), '*'), 12) +
        "     Subscription : " + DOORINFO.expireDate + "       Page :" + withSignPlace(DOORINFO.pageLength);
    console::STATUSWRITE(w);
    term.userLineShown = false;
  }
  pc::viewPrint(1, 23);
  pc::locate(row, col);
  pc::cursorVisible(true);
}

void CLOCKUPDATE() {
  int32_t now = door::GETTIME();
  if (!term.clockStarted) {
    term.lastClockTime = now;
    term.clockStarted = true;
    return;
  }
  if (!term.userLineShown) return;
  const int32_t since = door::secondsBetween(now, term.lastClockTime);
  if (since < 60) {
    pc::setTimer(pc::Timer::StatusClock, 60 - since);
    return;
  }
  term.lastClockTime = now;
  pc::setTimer(pc::Timer::StatusClock, 60);
  term.clockText = door::timeOfDay().substr(0, 5);
  int row = pc::cursorRow(), col = pc::cursorColumn();
  pc::viewPrint(1, 25);
  pc::locate(24, 75);
  pc::cursorVisible(false);
  console::STATUSWRITE(term.clockText);
  pc::viewPrint(1, 23);
  pc::locate(row, col);
  pc::cursorVisible(true);
}

}  // namespace term

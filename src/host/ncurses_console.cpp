#ifndef _XOPEN_SOURCE_EXTENDED
// ncursesw's wide-character calls are declared only under this name, which
// is the C library's to define and ours to ask for.
#define _XOPEN_SOURCE_EXTENDED 1  // NOLINT(bugprone-reserved-identifier)
#endif
#include "host/ncurses_console.h"

#include <ncursesw/curses.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>

#include "host/charset.h"
#include "pc/machine.h"

namespace host {

namespace {

volatile sig_atomic_t g_resized = 0;
void onResize(int) { g_resized = 1; }

constexpr int kEscapeWaitMs = 40;
// PC colour numbers in curses order.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Key words of the terminal's CSI sequences ending in '~', by number.
uint16_t tildeKey(int n) {
  switch (n) {
    case 1:
    case 7: return pc::key::kHome;
    case 2: return pc::key::kInsert;
    case 3: return pc::key::kDelete;
    case 4:
    case 8: return pc::key::kEnd;
    case 5: return pc::key::kPgUp;
    case 6: return pc::key::kPgDn;
    case 11: return pc::key::kF1;
    case 12: return pc::key::kF2;
    case 13: return pc::key::kF3;
    case 14: return pc::key::kF4;
    case 15: return pc::key::kF5;
    case 17: return pc::key::kF6;
    case 18: return pc::key::kF7;
    case 19: return pc::key::kF8;
    case 20: return pc::key::kF9;
    case 21: return pc::key::kF10;
    default: return 0;
  }
}

uint16_t letterKey(char c) {
  switch (c) {
    case 'A': return pc::key::kUp;
    case 'B': return pc::key::kDown;
    case 'C': return pc::key::kRight;
    case 'D': return pc::key::kLeft;
    case 'H': return pc::key::kHome;
    case 'F': return pc::key::kEnd;
    case 'P': return pc::key::kF1;
    case 'Q': return pc::key::kF2;
    case 'R': return pc::key::kF3;
    case 'S': return pc::key::kF4;
    default: return 0;
  }
}

// A function key typed with Ctrl held has a word of its own; other keys
// keep theirs (the shift state tells Ctrl).
uint16_t withCtrl(uint16_t word) {
  int n = pc::key::fNumber(word);
  return n != 0 ? pc::key::ctrlF(n) : word;
}

}  // namespace

// --- keys ------------------------------------------------------------------------

void KeyDecoder::plain(uint8_t b) {
  switch (b) {
    case 0x7F:
    case 0x08: press(pc::key::kBackspace); return;
    case 0x0D:
    case 0x0A: press(pc::key::kEnter); return;
    case 0x09: press(pc::key::kTab); return;
    case 0x00: return;
    default: break;
  }
  if (b < 0x20) {  // Ctrl and a letter: Ctrl-C is key 2E03h with Ctrl held, no signal
    press(pc::keyWordForAscii(b), pc::shift::kCtrl);
    return;
  }
  press(pc::keyWordForAscii(b));
}

void KeyDecoder::finishSequence() {
  // seq_ holds ESC and what followed it.
  std::string s = seq_;
  seq_.clear();
  if (s.size() == 1) {
    press(pc::key::kEscape);
    return;
  }
  char intro = s[1];
  char final = s.back();
  uint16_t word = 0;
  bool ctrl = false;
  if (intro == 'O' && s.size() == 3) {
    word = letterKey(final);
  } else if (intro == '[') {
    std::string params = s.substr(2, s.size() - 3);
    int first = 0, modifier = 1;
    size_t semi = params.find(';');
    try {
      if (!params.empty() && params[0] != ';') first = std::stoi(params.substr(0, semi));
      if (semi != std::string::npos) modifier = std::stoi(params.substr(semi + 1));
    } catch (...) {}
    ctrl = modifier >= 5 && ((modifier - 1) & 4);
    word = final == '~' ? tildeKey(first) : letterKey(final);
    if (s.size() == 4 && s[2] == '[' && final >= 'A' && final <= 'E')  // the Linux console's F1..F5
      word = pc::key::f(1 + (final - 'A'));
  }
  if (word == 0) return;  // a sequence the door has no key for
  if (ctrl) word = withCtrl(word);
  press(word, ctrl ? pc::shift::kCtrl : 0);
}

void KeyDecoder::feed(const uint8_t* bytes, size_t n, int64_t nowMs) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = bytes[i];
    if (!seq_.empty()) {
      if (seq_.size() == 1) {
        if (b == '[' || b == 'O') {
          seq_.push_back(char(b));
          continue;
        }
        finishSequence();  // a lone Escape, then this byte on its own
      } else {
        seq_.push_back(char(b));
        bool linuxF = seq_.size() == 3 && seq_[1] == '[' && b == '[';
        if (!linuxF && ((b >= 0x40 && b <= 0x7E && seq_.size() > 2) || (seq_[1] == 'O' && seq_.size() == 3))) {
          finishSequence();
        } else if (seq_.size() > 16) {
          seq_.clear();
        }
        continue;
      }
    }
    if (b >= 0x80) {  // the terminal's UTF-8: what CP437 lacks, or is broken, is no key
      std::string typed;
      fromUtf8_.decode(&b, 1, typed);
      for (char c : typed) press(uint16_t(uint8_t(c)));
      continue;
    }
    fromUtf8_.reset();  // a character cut off by a plain byte: gone
    if (b == 0x1B) {
      seq_.assign(1, char(0x1B));
      escAt_ = nowMs;
    } else {
      plain(b);
    }
  }
}

int KeyDecoder::expiresInMs(int64_t nowMs) const {
  if (seq_.empty()) return -1;
  int64_t left = kEscapeWaitMs - (nowMs - escAt_);
  return left < 0 ? 0 : int(left);
}

void KeyDecoder::expire(int64_t nowMs) {
  if (!seq_.empty() && nowMs - escAt_ >= kEscapeWaitMs) finishSequence();
}

bool KeyDecoder::take(Key* key) {
  if (queue_.empty()) return false;
  *key = queue_.front();
  queue_.pop_front();
  return true;
}

void KeyDecoder::deliver(pc::Keyboard& kb, const std::function<void(uint16_t)>& seen) {
  while (!queue_.empty() && kb.size() < pc::Keyboard::kCapacity) {
    if (seen) seen(queue_.front().word);
    kb.press(queue_.front().word, queue_.front().shift);
    queue_.pop_front();
  }
}

// --- screen ------------------------------------------------------------------------

NcursesConsole::NcursesConsole() {
  // The character type only, for the terminal's UTF-8: numbers and dates
  // keep the C locale's forms whatever the environment says.
  std::setlocale(LC_CTYPE, "");
  initscr();
  raw();
  noecho();
  nonl();
  keypad(stdscr, FALSE);
  nodelay(stdscr, TRUE);
  typeahead(-1);  // keys are read here, not by ncurses: no look for them at every refresh
  if (has_colors()) {
    start_color();
    // Pair number = background * width + foreground, with 0 (black on black)
    // and 7 (light grey on black) traded, so that the common light grey on
    // black is pair 0, the terminal's default, set to exactly that. Eight
    // colours need 64 pairs, as 8-colour terminals have; sixteen need 128.
    sixteenColours_ = COLORS >= 16 && COLOR_PAIRS >= 128;
    colourWidth_ = sixteenColours_ ? 16 : 8;
    assume_default_colors(kPcToCurses[7], kPcToCurses[0]);
    for (short bg = 0; bg < 8; ++bg) {
      for (short fg = 0; fg < colourWidth_; ++fg) {
        short pair = pairNumber(fg, bg);
        if (pair == 0 || pair >= COLOR_PAIRS) continue;
        short cfg = short(kPcToCurses[fg & 7] + ((fg & 8) ? 8 : 0));
        init_pair(pair, cfg, kPcToCurses[bg]);
      }
    }
  }
  // The terminal's size changes are ours to follow (keys are read here, not
  // through ncurses, so its own handler would never be acted on).
  struct sigaction winch {};
  winch.sa_handler = onResize;
  sigemptyset(&winch.sa_mask);
  sigaction(SIGWINCH, &winch, nullptr);
  active_ = true;
  onWayOut_ = [] { ::kill(::getpid(), SIGINT); };
  measure();
  if (fit_ == Fit::TooSmall) showTooSmall();
}

NcursesConsole::~NcursesConsole() {
  if (active_) endwin();
}

short NcursesConsole::pairNumber(int fg, int bg) const {
  int n = bg * colourWidth_ + fg;
  return short(n == 0 ? 7 : n == 7 ? 0 : n);
}

short NcursesConsole::pairFor(uint8_t attr, int* extra) {
  int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
  *extra = 0;
  if (!sixteenColours_ && (fg & 8)) {  // bright as bold
    *extra |= A_BOLD;
    fg &= 7;
  }
  return pairNumber(fg, bg);
}

void NcursesConsole::measure() {
  Fit was = fit_;
  fit_ = COLS < pc::kColumns || LINES < pc::kRows - 1 ? Fit::TooSmall
         : LINES == pc::kRows - 1                     ? Fit::ShortByOne
                                                      : Fit::Whole;
  if (fit_ == Fit::ShortByOne && was != Fit::ShortByOne) hintUntil_ = pc::monotonicMs() + kHintMs;
  if (fit_ != Fit::ShortByOne) hintUntil_ = -1;
}

void NcursesConsole::followResize() {
  if (!g_resized || !active_) return;
  g_resized = 0;
  winsize ws{};
  if (::ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return;
  resizeterm(ws.ws_row, ws.ws_col);
  measure();
  clearok(curscr, TRUE);
  if (fit_ == Fit::TooSmall) {
    showTooSmall();
    return;
  }
  erase();
  forceRedraw_ = true;
  if (lastScreen_) present(*lastScreen_);
  if (LINES > pc::kRows) drawNote();
  refresh();
}

// The size needed and the way out, in words filled to the terminal's width.
void NcursesConsole::showTooSmall() {
  erase();
  char size[160];
  std::snprintf(size, sizeof size,
                "Yarvex: the sysop's screen needs a terminal of 80x24 at least; this one is %dx%d. Make it larger, "
                "or press q or Ctrl-C to ",
                COLS, LINES);
  std::string text = size + wayOut_ + ".";
  int row = 0;
  size_t at = 0;
  while (at < text.size() && row < LINES) {
    size_t end = at + size_t(COLS);
    if (end < text.size()) {
      size_t blank = text.rfind(' ', end);
      if (blank != std::string::npos && blank > at) end = blank;
    } else {
      end = text.size();
    }
    mvaddnstr(row++, 0, text.c_str() + at, int(end - at));
    at = end;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  refresh();
}

void NcursesConsole::setWayOut(std::string what, std::function<void()> act) {
  wayOut_ = std::move(what);
  onWayOut_ = std::move(act);
  if (active_ && fit_ == Fit::TooSmall) showTooSmall();
}

int NcursesConsole::terminalRow(int row) const {
  if (fit_ != Fit::ShortByOne) return row;
  constexpr int kTextRows = pc::kRows - 2, kShown = kTextRows - 1;
  if (row >= kTextRows) return row - 1;  // the status rows, on the terminal's last two
  return row >= top_ && row < top_ + kShown ? row - top_ : -1;
}

// 24 rows: the text rows shown are those that hold the cursor, moved by one
// only when the cursor leaves them (a door that scrolls writes and asks on
// the last text row; a full-screen display starts at the top).
void NcursesConsole::followCursor(const pc::TextScreen& screen) {
  constexpr int kLastText = pc::kRows - 3;
  int row = screen.cursorRow();
  if (fit_ != Fit::ShortByOne || row > kLastText) return;
  int top = row < top_ ? row : row > top_ + kLastText - 1 ? row - (kLastText - 1) : top_;
  if (top != top_) {
    top_ = top;
    forceRedraw_ = true;
  }
}

void NcursesConsole::present(pc::TextScreen& screen) {
  if (!active_) return;
  lastScreen_ = &screen;
  if (fit_ == Fit::TooSmall) return;  // the damage waits: the whole screen is drawn once it fits
  followCursor(screen);
  uint32_t damage = screen.takeDamage();
  if (forceRedraw_) {
    damage = (1u << pc::kRows) - 1;
    forceRedraw_ = false;
  }
  for (int row = 0; row < pc::kRows; ++row) {
    const int at = terminalRow(row);
    if (!(damage & (1u << row)) || at < 0) continue;
    for (int col = 0; col < pc::kColumns; ++col) {
      const pc::Cell& c = screen.at(row, col);
      wchar_t wc[2] = {wchar_t(c.ch == 0 ? U' ' : pc::cp437ToUnicode(c.ch)), 0};
      int extra = 0;
      short pair = pairFor(c.attr, &extra);
      cchar_t cc;
      setcchar(&cc, wc, attr_t(extra), pair, nullptr);
      mvadd_wch(at, col, &cc);
    }
  }
  screen.takeCursorMoved();
  if (LINES <= pc::kRows && (damage & (1u << (pc::kRows - 1)))) drawNote();
  const int cursorAt = terminalRow(screen.cursorRow());
  curs_set(screen.cursorShown() && cursorAt >= 0 ? 1 : 0);
  move(cursorAt >= 0 ? cursorAt : 0, screen.cursorCol());
  refresh();
}

void NcursesConsole::showNote(const std::string& text) {
  bool had = !note_.empty();
  note_ = text;
  if (!active_ || fit_ == Fit::TooSmall) return;
  if (LINES > pc::kRows) {
    move(pc::kRows, 0);
    clrtoeol();
    drawNote();
  } else if (had || !note_.empty()) {
    forceRedraw_ = true;
    if (lastScreen_) present(*lastScreen_);
    return;
  }
  if (lastScreen_) move(std::max(terminalRow(lastScreen_->cursorRow()), 0), lastScreen_->cursorCol());
  refresh();
}

bool NcursesConsole::rowBelow() const { return active_ && LINES > pc::kRows; }

// The note, or on 24 rows for a few seconds what they do not show: over the
// last row, or below the screen where the terminal has a row more.
void NcursesConsole::drawNote() {
  std::string text = note_;
  if (text.empty() && hintUntil_ >= 0) text = "24 rows: one text row of 23 is hidden; the rows shown follow the cursor";
  if (text.empty()) return;
  int row = LINES > pc::kRows ? pc::kRows : LINES - 1;
  attron(A_REVERSE);
  mvaddnstr(row, 0, (text + std::string(size_t(pc::kColumns), ' ')).c_str(), pc::kColumns);
  attroff(A_REVERSE);
}

void NcursesConsole::dropKeys() {
  KeyDecoder::Key key{};
  while (decoder_.take(&key)) {
    const uint8_t ascii = uint8_t(key.word & 0xFF);
    if ((ascii == 'q' || ascii == 'Q' || ascii == 0x03) && !wayOutTaken_ && onWayOut_) {
      wayOutTaken_ = true;
      onWayOut_();
    }
  }
}

void NcursesConsole::pollKeys(pc::Keyboard& keyboard) {
  followResize();
  if (!active_) return;
  uint8_t buf[256];
  int64_t now = pc::monotonicMs();
  // Right after the machine's own poll() found nothing on the terminal, no
  // second look (a key's echo to the caller waits for none).
  bool known = quietKnown_;
  quietKnown_ = false;
  while (!hungUp_ && !known) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    if (!(p.revents & POLLIN)) {
      hungUp_ = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      break;
    }
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {  // the sysop's terminal is gone: no more keys, and no more waking for it
      hungUp_ = true;
      break;
    }
    decoder_.feed(buf, size_t(n), now);
  }
  decoder_.expire(now);
  if (hintUntil_ >= 0 && now >= hintUntil_) {  // the hint's time is up: the last status row again
    hintUntil_ = -1;
    if (fit_ == Fit::ShortByOne && lastScreen_) {
      forceRedraw_ = true;
      present(*lastScreen_);
    }
  }
  // Keys typed at a screen too small to show the door are not kept for
  // later, when the sysop would not know what they do: only the way out acts.
  if (fit_ == Fit::TooSmall) {
    dropKeys();
    return;
  }
  wayOutTaken_ = false;
  decoder_.deliver(keyboard, onKey);
}

int NcursesConsole::nextDeadlineMs() {
  if (!active_) return -1;
  const int64_t now = pc::monotonicMs();
  int tick = decoder_.expiresInMs(now);
  if (hintUntil_ >= 0) {
    int hint = hintUntil_ > now ? int(hintUntil_ - now) : 0;
    if (tick < 0 || hint < tick) tick = hint;
  }
  return tick;
}

void NcursesConsole::addPollFds(std::vector<pollfd>& fds) {
  if (active_ && !hungUp_) fds.push_back(pollfd{0, POLLIN, 0});
}

void NcursesConsole::suspend() {
  if (!active_) return;
  def_prog_mode();
  endwin();
  active_ = false;
}

void NcursesConsole::resume() {
  if (active_) return;
  reset_prog_mode();
  clearok(curscr, TRUE);
  refresh();
  active_ = true;
  forceRedraw_ = true;
}

void NcursesConsole::finish(const pc::TextScreen& screen) {
  if (!active_) return;
  endwin();
  active_ = false;
  std::string text = screenText(screen, 23);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string screenText(const pc::TextScreen& screen, int rows) {
  int last = -1;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < pc::kColumns; ++c) {
      uint8_t ch = screen.at(r, c).ch;
      if (ch != ' ' && ch != 0) last = r;
    }
  }
  std::string out;
  for (int r = 0; r <= last; ++r) {
    std::string line;
    for (int c = 0; c < pc::kColumns; ++c) {
      uint8_t ch = screen.at(r, c).ch;
      appendUtf8(line, ch == 0 ? U' ' : pc::cp437ToUnicode(ch));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace host

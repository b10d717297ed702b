// The sysop's terminal on ncursesw: the 80x25 grid drawn with CP437 glyphs
// and the sixteen colours, only changed rows redrawn; the terminal's key
// sequences turned into BIOS key words. A terminal of 24 rows (xterm's
// default) shows the two status rows and 22 of the 23 text rows, the 22
// that hold the cursor; a smaller one says the size needed and offers a way
// out (q or Ctrl-C).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "host/charset.h"
#include "pc/devices.h"
#include "pc/keyboard.h"
#include "pc/screen.h"

namespace host {

// Turns the bytes a terminal sends into BIOS key words.
class KeyDecoder {
 public:
  struct Key {
    uint16_t word;
    uint8_t shift;
  };
  // Feeds bytes; finished keys are queued. `nowMs` times a lone Escape.
  void feed(const uint8_t* bytes, size_t n, int64_t nowMs);
  // A pending Escape with nothing after it for a while is the Escape key.
  void expire(int64_t nowMs);
  // Milliseconds until expire() has something to do, or -1.
  int expiresInMs(int64_t nowMs) const;
  // Queued keys move into the BIOS buffer while it has room, so that keys
  // typed ahead or pasted are not lost to its 15 places.
  // `seen`, when set, is told of each key word moved.
  void deliver(pc::Keyboard& keyboard, const std::function<void(uint16_t)>& seen = {});
  // A finished key from elsewhere (an attached sysop's), queued as typed ones
  // are. Past kMaxQueued keys waiting, more are dropped: keys that come
  // faster than the door takes them never grow the node.
  void press(uint16_t word, uint8_t shift = 0) {
    if (queue_.size() < kMaxQueued) queue_.push_back(Key{word, shift});
  }
  static constexpr size_t kMaxQueued = 4096;
  size_t queued() const { return queue_.size(); }
  // Takes the next finished key out of the queue; false when none.
  bool take(Key* key);

 private:
  void finishSequence();
  void plain(uint8_t b);
  std::deque<Key> queue_;
  std::string seq_;
  int64_t escAt_ = 0;
  Utf8Decoder fromUtf8_{-1};
};

class NcursesConsole : public pc::ConsoleDevice {
 public:
  NcursesConsole();
  ~NcursesConsole() override;
  void present(pc::TextScreen& screen) override;
  void pollKeys(pc::Keyboard& keyboard) override;
  void addPollFds(std::vector<pollfd>& fds) override;
  void notePolled(bool anyEvent) override { quietKnown_ = !anyEvent; }
  int nextDeadlineMs() override;
  void suspend() override;
  void resume() override;
  bool interactive() const override { return true; }
  // Ends ncurses and leaves the last screen's text on the terminal.
  void finish(const pc::TextScreen& screen);
  // A line below the 80x25 grid when the terminal has room, else over its
  // last row; empty takes it away.
  void showNote(const std::string& text);
  bool rowBelow() const;                // the terminal has a row below the grid
  std::function<void(uint16_t)> onKey;  // each key of the sysop's, as it reaches the BIOS buffer
  // The way out of a terminal too small to show the screen: q or Ctrl-C
  // there calls `act` (by default SIGINT to this process, which the door
  // takes as the sysop's Ctrl-C: it stops in order), and `what` is what the
  // screen says it does.
  void setWayOut(std::string what, std::function<void()> act);
  static constexpr int kHintMs = 5000;  // how long a 24-row terminal is told what it misses

 private:
  short pairFor(uint8_t attr, int* extraAttrs);
  KeyDecoder decoder_;
  bool active_ = false;
  bool sixteenColours_ = false;
  short colourWidth_ = 8;
  short pairNumber(int fg, int bg) const;
  bool forceRedraw_ = true;
  enum class Fit { Whole, ShortByOne, TooSmall };  // how much of the 80x25 screen the terminal holds
  Fit fit_ = Fit::Whole;
  int top_ = 0;             // ShortByOne: the first of the 22 text rows shown
  int64_t hintUntil_ = -1;  // ShortByOne: the note of what is out of view, until then
  bool wayOutTaken_ = false;
  std::function<void()> onWayOut_;
  std::string wayOut_ = "stop the door";
  bool hungUp_ = false;                   // the terminal has gone away
  bool quietKnown_ = false;               // the machine's poll() just found no key
  pc::TextScreen* lastScreen_ = nullptr;  // drawn again in full after a resize
  std::string note_;
  void drawNote();
  void followResize();
  void showTooSmall();
  void measure();                  // fit_ from the terminal's size, the hint started on a change to 24 rows
  int terminalRow(int row) const;  // where a row of the screen is drawn, -1 when out of view
  void followCursor(const pc::TextScreen& screen);
  void dropKeys();  // too small: the keys typed are no keys, but the way out
};

// The rows of the text viewport that hold text, as UTF-8 lines.
std::string screenText(const pc::TextScreen& screen, int rows);

}  // namespace host

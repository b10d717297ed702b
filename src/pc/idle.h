// The idle rule. The door waits by looking: at the keyboard, at the clock,
// at its ring of received bytes. A look that finds nothing is an idle point
// (an empty keyboard; the third and later of clock readings in a row). When
// three idle points in a row come with nothing done between them (no byte
// in or out, no key taken, nothing drawn), the door is waiting, and the
// machine sleeps until something it looks at can change: input on a
// descriptor, the clock's next whole second, a line's next look at its modem
// lines, the console's next tick. Three, because a busy loop looks too (a
// display looks at the keyboard twice a line); and the count starts again
// after a sleep, so that every look of a waiting loop sees each new second:
// waits of whole seconds stay exact, and an idle door wakes once a second.
// The first quiet point after the door took input is when its answer (an
// echo) leaves, without waiting for the sleep.
#pragma once

namespace pc {

class IdleRule {
 public:
  // Something was done.
  void work() { worked_ = true; }
  // An idle point: true when the door is waiting and should sleep now.
  bool waiting() {
    quietPoint_ = !worked_;
    if (worked_) {
      worked_ = false;
      quiet_ = 0;
      return false;
    }
    if (++quiet_ < kQuietPoints) return false;
    quiet_ = 0;
    return true;
  }

  // Whether the last idle point found nothing done since the one before.
  bool quiet() const { return quietPoint_; }

 private:
  static constexpr int kQuietPoints = 3;
  bool quietPoint_ = false;
  bool worked_ = true;
  int quiet_ = 0;
};

}  // namespace pc

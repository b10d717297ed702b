// The one place the process sleeps. Every wait goes through sleepOn(): the
// machine's sleep while the door waits for its caller (Machine::waitHost),
// and each wait of the host beside it (a line draining its output, the
// listen for a caller, a child program's run, the sysop socket's last
// words, the attach client). It is poll() on the descriptors given and on
// the wake pipe: the handlers of the stop signals (SIGTERM, SIGINT, SIGHUP)
// write a byte there, so a signal that comes after the waiter last looked
// at its flags, but before poll() began, still ends the sleep at once.
#pragma once
#include <poll.h>

#include <cstddef>
#include <vector>

namespace pc {

// poll() on `fds` for up to `timeoutMs` (-1: no limit): the number of them
// with events, 0 when the time ran out, -1 when a signal came (or poll()
// failed). The wake pipe is not among `fds`.
int sleepOn(pollfd* fds, std::size_t count, int timeoutMs);
inline int sleepOn(std::vector<pollfd>& fds, int timeoutMs) { return sleepOn(fds.data(), fds.size(), timeoutMs); }
// A sleep of `ms` that a stop signal cuts short.
inline void sleepFor(int ms) { sleepOn(nullptr, 0, ms); }

// Made once at the start, before the signal handlers that call wakeSleeper().
void openWakePipe();
// Async-signal-safe: the sleep going on now, or the next one, ends.
void wakeSleeper();

}  // namespace pc

#include "pc/wait.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>

namespace pc {

namespace {
volatile sig_atomic_t g_wakeRead = -1, g_wakeWrite = -1;
constexpr size_t kMostDescriptors = 64;  // a node waits on a handful
}  // namespace

void openWakePipe() {
  if (g_wakeRead >= 0) return;
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;  // then a signal ends only the poll() it interrupts
  g_wakeRead = p[0];
  g_wakeWrite = p[1];
}

void wakeSleeper() {
  int saved = errno;
  if (g_wakeWrite >= 0) {
    char b = 0;
    ssize_t ignored = ::write(g_wakeWrite, &b, 1);  // a full pipe already wakes
    (void)ignored;
  }
  errno = saved;
}

int sleepOn(pollfd* fds, size_t count, int timeoutMs) {
  std::array<pollfd, kMostDescriptors + 1> all;
  if (g_wakeRead < 0 || count > kMostDescriptors) {
    int n = ::poll(fds, count, timeoutMs);
    return n < 0 ? -1 : n;
  }
  for (size_t i = 0; i < count; ++i) all[i] = fds[i];
  all[count] = pollfd{g_wakeRead, POLLIN, 0};
  int n = ::poll(all.data(), count + 1, timeoutMs);
  if (n < 0) {
    for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
    return -1;
  }
  for (size_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
  if (all[count].revents == 0) return n;
  // A signal came: the pipe is emptied, so that a later wait (the flush on
  // the way out) is not woken by the same signal again.
  char buf[64];
  while (::read(g_wakeRead, buf, sizeof buf) > 0) {}
  return -1;
}

}  // namespace pc

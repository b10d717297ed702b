/* The floor of the many-node phase run: a C echo server on an inherited
 * socket (standard input), every byte sent back as soon as poll() says it
 * came, and idle as the least a node could be:
 *
 *   floor_wake none     blocked in poll() until a key comes (no timer)
 *   floor_wake second   also wakes at every turn of the wall-clock second
 *                       (the least a program that keeps a clock can do:
 *                       the same schedule as a node's once-a-second wake,
 *                       with nothing to do when it comes)
 *
 * Ends when the socket closes. */
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int ms_to_next_second(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int)((1000000000L - t.tv_nsec) / 1000000L) + 1;
}

int main(int argc, char** argv) {
  int tick = argc == 2 && strcmp(argv[1], "second") == 0;
  struct pollfd p = {0, POLLIN, 0};
  char buf[4096];
  for (;;) {
    int r = poll(&p, 1, tick ? ms_to_next_second() : -1);
    if (r <= 0) continue;
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = write(0, buf + at, (size_t)(n - at));
      if (w <= 0) return 0;
      at += w;
    }
  }
}

/* The idle floor: a program that does nothing but wait in poll() on its
 * standard input until it closes. */
#include <poll.h>
#include <unistd.h>

int main(void) {
  struct pollfd p = {0, POLLIN, 0};
  char c;
  for (;;) {
    if (poll(&p, 1, -1) < 0) continue;
    if (read(0, &c, 1) <= 0) return 0;
  }
}

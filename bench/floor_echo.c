/* The echo floor: one caller on a loopback port, every byte sent back as
 * soon as poll() says it came.   floor_echo PORT */
#include <poll.h>

#include "floor_net.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor_echo PORT\n");
    return 2;
  }
  int c = accept_one(atoi(argv[1]));
  struct pollfd p = {c, POLLIN, 0};
  char buf[4096];
  for (;;) {
    if (poll(&p, 1, -1) < 0) continue;
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0 || write_all(c, buf, (size_t)n) != 0) return 0;
  }
}

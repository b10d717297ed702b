/* The display floor: `cat FILE` into a loopback socket. Each time the caller
 * sends something the whole file goes out, then MARKER.
 *     floor_send PORT FILE MARKER */
#include <fcntl.h>
#include <string.h>

#include "floor_net.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: floor_send PORT FILE MARKER\n");
    return 2;
  }
  int c = accept_one(atoi(argv[1]));
  static char buf[65536];
  for (;;) {
    if (read(c, buf, sizeof buf) <= 0) return 0;
    int f = open(argv[2], O_RDONLY);
    if (f < 0) {
      perror(argv[2]);
      return 2;
    }
    ssize_t n;
    while ((n = read(f, buf, sizeof buf)) > 0)
      if (write_all(c, buf, (size_t)n) != 0) return 0;
    close(f);
    if (write_all(c, argv[3], strlen(argv[3])) != 0) return 0;
  }
}

/* The floor of yarvex-web's figures: a program that watches every node of a
 * directory of sysop sockets as the console does (HELLO in watch mode) and
 * only reads what they send, from one poll(). It does not look for new
 * nodes: the run starts it once they are all there. Ends when its standard
 * input closes.
 *
 *   floor_attach DIR */
#include <dirent.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  struct pollfd p[4097];
  int n = 1;
  p[0].fd = 0;
  p[0].events = POLLIN;
  DIR* d = opendir(argv[1]);
  if (!d) return 2;
  struct dirent* e;
  while ((e = readdir(d)) && n < 4097) {
    size_t len = strlen(e->d_name);
    if (len < 6 || strcmp(e->d_name + len - 5, ".sock") != 0) continue;
    struct sockaddr_un a = {0};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", argv[1], e->d_name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    static const char hello[] = {0x41, 0x01, 0x00, 0x02};
    if (write(fd, hello, sizeof hello) != (ssize_t)sizeof hello) return 2;
    p[n].fd = fd;
    p[n].events = POLLIN;
    ++n;
  }
  closedir(d);
  static char buf[1 << 16];
  for (;;) {
    if (poll(p, (nfds_t)n, -1) <= 0) continue;
    if (p[0].revents) {
      if (read(0, buf, sizeof buf) <= 0) return 0;
    }
    for (int i = 1; i < n; ++i) {
      if (!p[i].revents) continue;
      if (recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT) == 0) p[i].fd = -1;
    }
  }
}

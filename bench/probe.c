/* The caller's side of the measurements, on descriptors the driver hands
 * over already connected (and, for the door, already at its menu):
 *
 *   probe echo SAMPLES GAP_US SEED SECONDS GROUP...
 *       GROUP is NAME:KIND:FD,FD,...; KIND is door (a letter, echoed in
 *       capitals, then Backspace, echoed as BS SP BS) or echo (each byte back).
 *       Each round takes the groups in a shuffled order and sends one key to a
 *       member picked at random, timing it until its whole echo is in. Prints
 *       "NAME NANOSECONDS" a sample ("NAME -1" when no echo came in 2 s);
 *       stops after SAMPLES rounds or SECONDS, whichever comes first. At
 *       the end a door with a letter still in its field gets its Backspace.
 *   probe touch FD...
 *       A letter and a Backspace to each door, untimed: the caller is active
 *       again as far as the door's idle limit goes.
 *   probe display FD REQUEST MARKER TIMEOUT_S
 *       Sends REQUEST and reads until MARKER. Prints "BYTES NANOSECONDS".
 *   probe phase SECONDS SEED GAP_MIN_US GAP_MAX_US GROUP...
 *       Keys at random moments (a gap drawn evenly between the two bounds
 *       before each), each to a member of a group picked at random, timed as
 *       for echo. Prints "NAME PHASE_US NANOSECONDS" a sample, PHASE_US being
 *       where in the wall-clock second (CLOCK_REALTIME) the key was sent.
 *   probe floors N FLOOR WAKE CPUS
 *       Starts N echo floors (FLOOR WAKE, each on a socket pair as its
 *       standard input, on the cores CPUS, a list like 0,1) and holds their
 *       callers' ends, so that the driver need not (the open-file limit is
 *       per process). Prints "pid PID" for each and "ready", then takes
 *       commands on its standard input: "phase SECONDS SEED GAP_MIN_US
 *       GAP_MAX_US" samples the floors as probe phase does (group "floor"),
 *       then prints "done". Ends, and the floors with it, when its standard
 *       input closes.
 *   probe load SECONDS FD...
 *       Each FD is a door at its menu, asked for the file list over and over
 *       (F Enter, then a key at "Press [", then again at the menu). Prints
 *       "BYTES LISTS" when SECONDS are up or on SIGTERM.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static uint64_t rng;
static uint64_t next_random(void) {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

/* Finds `needle` in what came so far, given the bytes kept from before
 * (`tail`, shorter than the needle) and a new chunk; keeps the new tail. */
struct scan {
  char tail[64];
  size_t len;
};

static int scan_for(struct scan* s, const char* needle, const char* chunk, size_t n) {
  size_t k = strlen(needle);
  int found = memmem(chunk, n, needle, k) != NULL;
  if (!found && s->len > 0) {
    char joint[128];
    size_t from_chunk = n < k - 1 ? n : k - 1;
    memcpy(joint, s->tail, s->len);
    memcpy(joint + s->len, chunk, from_chunk);
    found = memmem(joint, s->len + from_chunk, needle, k) != NULL;
  }
  /* the last k-1 bytes of tail+chunk */
  char all[128];
  size_t keep = k - 1, total;
  if (n >= keep) {
    memcpy(s->tail, chunk + n - keep, keep);
    s->len = keep;
  } else {
    memcpy(all, s->tail, s->len);
    memcpy(all + s->len, chunk, n);
    total = s->len + n;
    size_t start = total > keep ? total - keep : 0;
    memcpy(s->tail, all + start, total - start);
    s->len = total - start;
  }
  return found;
}

/* --- echo ----------------------------------------------------------------- */

struct group {
  const char* name;
  int door;
  int* fds;
  int count;
};

static int key_state[65536];

static int64_t wall_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* The time from a key to its whole echo; `sent_wall`, when given, gets the
 * wall-clock time the key went. */
static int64_t one_echo_at(int fd, int door, int64_t* sent_wall) {
  static const char* door_keys[2] = {"a", "\b"};
  static const char* door_echo[2] = {"A", "\b \b"};
  static const char* echo_keys[2] = {"a", "\b"};
  int st = key_state[fd];
  key_state[fd] = !st;
  const char* key = door ? door_keys[st] : echo_keys[st];
  const char* want = door ? door_echo[st] : echo_keys[st];
  size_t wlen = strlen(want);
  char got[4096];
  size_t have = 0;
  drain(fd);
  if (sent_wall) *sent_wall = wall_ns();
  int64_t t0 = now_ns();
  if (write_all(fd, key, 1) != 0) return -1;
  int64_t deadline = t0 + 2000000000LL;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int64_t left = (deadline - now_ns()) / 1000000;
    if (left < 0) return -1;
    if (poll(&p, 1, (int)left) <= 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    ssize_t n = recv(fd, got + have, sizeof got - have - 1, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
    if (memmem(got, have, want, wlen) != NULL) return now_ns() - t0;
    if (have > sizeof got - 64) have = 0; /* never this much; keep going */
  }
}

static int64_t one_echo(int fd, int door) { return one_echo_at(fd, door, NULL); }

static int parse_group(char* text, struct group* g) {
  char* kind = strchr(text, ':');
  if (!kind) return -1;
  *kind++ = 0;
  char* list = strchr(kind, ':');
  if (!list) return -1;
  *list++ = 0;
  g->name = text;
  g->door = strcmp(kind, "door") == 0;
  g->count = 0;
  g->fds = malloc(sizeof(int) * (strlen(list) / 2 + 2));
  for (char* tok = strtok(list, ","); tok; tok = strtok(NULL, ",")) {
    int fd = atoi(tok);
    if (fd < 0 || fd >= 65536) return -1;
    g->fds[g->count++] = fd;
  }
  return g->count > 0 ? 0 : -1;
}

static int run_echo(int argc, char** argv) {
  if (argc < 7) return 2;
  long samples = atol(argv[2]);
  long gap_us = atol(argv[3]);
  rng = (uint64_t)atoll(argv[4]) * 2654435761u + 88172645463325252ULL;
  int64_t end = now_ns() + (int64_t)(atof(argv[5]) * 1e9);
  argv += 1;
  argc -= 1;
  int ng = argc - 5;
  struct group* groups = calloc((size_t)ng, sizeof *groups);
  int* order = calloc((size_t)ng, sizeof *order);
  for (int i = 0; i < ng; ++i)
    if (parse_group(argv[5 + i], &groups[i]) != 0) {
      fprintf(stderr, "probe: bad group %s\n", argv[5 + i]);
      return 2;
    }
  struct timespec gap = {gap_us / 1000000, (gap_us % 1000000) * 1000};
  for (long s = 0; s < samples && now_ns() < end; ++s) {
    for (int i = 0; i < ng; ++i) order[i] = i;
    for (int i = ng - 1; i > 0; --i) {
      int j = (int)(next_random() % (uint64_t)(i + 1));
      int t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
    for (int i = 0; i < ng; ++i) {
      struct group* g = &groups[order[i]];
      int fd = g->fds[next_random() % (uint64_t)g->count];
      if (gap_us > 0) nanosleep(&gap, NULL);
      printf("%s %lld\n", g->name, (long long)one_echo(fd, g->door));
    }
  }
  /* Leaves every door as it found it: a letter still in its field is taken back. */
  for (int i = 0; i < ng; ++i)
    for (int k = 0; k < groups[i].count; ++k)
      if (key_state[groups[i].fds[k]]) one_echo(groups[i].fds[k], groups[i].door);
  return 0;
}

/* --- phase ----------------------------------------------------------------- */

static void phase_samples(struct group* groups, int ng, double seconds, long gap_min, long gap_max) {
  int64_t end = now_ns() + (int64_t)(seconds * 1e9);
  long span = gap_max > gap_min ? gap_max - gap_min : 0;
  while (now_ns() < end) {
    struct group* g = &groups[next_random() % (uint64_t)ng];
    int fd = g->fds[next_random() % (uint64_t)g->count];
    long gap = gap_min + (span ? (long)(next_random() % (uint64_t)(span + 1)) : 0);
    struct timespec t = {gap / 1000000, (gap % 1000000) * 1000};
    nanosleep(&t, NULL);
    int64_t sent = 0;
    int64_t took = one_echo_at(fd, g->door, &sent);
    printf("%s %lld %lld\n", g->name, (long long)(sent % 1000000000) / 1000, (long long)took);
  }
  for (int i = 0; i < ng; ++i)
    for (int k = 0; k < groups[i].count; ++k)
      if (key_state[groups[i].fds[k]]) one_echo(groups[i].fds[k], groups[i].door);
  fflush(stdout);
}

static int run_phase(int argc, char** argv) {
  if (argc < 7) return 2;
  double seconds = atof(argv[2]);
  rng = (uint64_t)atoll(argv[3]) * 2654435761u + 88172645463325252ULL;
  long gap_min = atol(argv[4]), gap_max = atol(argv[5]);
  int ng = argc - 6;
  struct group* groups = calloc((size_t)ng, sizeof *groups);
  for (int i = 0; i < ng; ++i)
    if (parse_group(argv[6 + i], &groups[i]) != 0) {
      fprintf(stderr, "probe: bad group %s\n", argv[6 + i]);
      return 2;
    }
  phase_samples(groups, ng, seconds, gap_min, gap_max);
  return 0;
}

static int run_floors(int argc, char** argv) {
  if (argc != 6) return 2;
  int n = atoi(argv[2]);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (char* tok = strtok(argv[5], ","); tok; tok = strtok(NULL, ",")) CPU_SET(atoi(tok), &cpus);
  struct group g = {"floor", 0, calloc((size_t)n, sizeof(int)), 0};
  for (int i = 0; i < n; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      fprintf(stderr, "probe: socketpair for floor %d: %s\n", i, strerror(errno));
      return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "probe: fork for floor %d: %s\n", i, strerror(errno));
      return 1;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      sched_setaffinity(0, sizeof cpus, &cpus);
      dup2(sv[1], 0);
      closefrom(1 + 2); /* keeps standard output and error */
      execl(argv[3], argv[3], argv[4], (char*)NULL);
      _exit(127);
    }
    close(sv[1]);
    g.fds[g.count++] = sv[0];
    printf("pid %d\n", (int)pid);
  }
  printf("ready\n");
  fflush(stdout);
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    double seconds;
    long long seed;
    long gap_min, gap_max;
    if (sscanf(line, "phase %lf %lld %ld %ld", &seconds, &seed, &gap_min, &gap_max) == 4) {
      rng = (uint64_t)seed * 2654435761u + 88172645463325252ULL;
      phase_samples(&g, 1, seconds, gap_min, gap_max);
    }
    printf("done\n");
    fflush(stdout);
  }
  return 0;
}

static int run_touch(int argc, char** argv) {
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    int fd = atoi(argv[i]);
    if (fd < 0 || fd >= 65536) return 2;
    key_state[fd] = 0;
    failed |= one_echo(fd, 1) < 0;
    failed |= one_echo(fd, 1) < 0;
  }
  return failed;
}

/* --- display ----------------------------------------------------------------- */

static int run_display(int argc, char** argv) {
  if (argc != 6) return 2;
  int fd = atoi(argv[2]);
  const char* request = argv[3];
  const char* marker = argv[4];
  int64_t deadline = now_ns() + (int64_t)atol(argv[5]) * 1000000000LL;
  static char buf[1 << 18];
  struct scan s = {{0}, 0};
  long long bytes = 0;
  drain(fd);
  int64_t t0 = now_ns();
  if (write_all(fd, request, strlen(request)) != 0) return 1;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || now_ns() > deadline) {
      printf("%lld -1\n", bytes);
      return 1;
    }
    bytes += n;
    if (scan_for(&s, marker, buf, (size_t)n)) break;
  }
  printf("%lld %lld\n", bytes, (long long)(now_ns() - t0));
  return 0;
}

/* --- load ------------------------------------------------------------------ */

static volatile sig_atomic_t stop;
static void on_term(int sig) {
  (void)sig;
  stop = 1;
}

static int run_load(int argc, char** argv) {
  if (argc < 4) return 2;
  int64_t end = now_ns() + (int64_t)(atof(argv[2]) * 1e9);
  int n = argc - 3;
  struct pollfd* p = calloc((size_t)n, sizeof *p);
  int* waiting_menu = calloc((size_t)n, sizeof *waiting_menu);
  struct scan* sc = calloc((size_t)n, sizeof *sc);
  long long bytes = 0, lists = 0;
  static char buf[1 << 18];
  signal(SIGTERM, on_term);
  for (int i = 0; i < n; ++i) {
    p[i].fd = atoi(argv[3 + i]);
    p[i].events = POLLIN;
    drain(p[i].fd);
    write_all(p[i].fd, "f\r", 2);
  }
  while (!stop && now_ns() < end) {
    if (poll(p, (nfds_t)n, 100) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) p[i].fd = -1;
        continue;
      }
      bytes += got;
      if (!waiting_menu[i] && scan_for(&sc[i], "Press [", buf, (size_t)got)) {
        ++lists;
        waiting_menu[i] = 1;
        sc[i].len = 0;
        write_all(p[i].fd, "x", 1);
      } else if (waiting_menu[i] && scan_for(&sc[i], "Board: ", buf, (size_t)got)) {
        waiting_menu[i] = 0;
        sc[i].len = 0;
        write_all(p[i].fd, "f\r", 2);
      }
    }
  }
  printf("%lld %lld\n", bytes, lists);
  return 0;
}

int main(int argc, char** argv) {
  int rc = 2;
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  if (argc >= 2 && strcmp(argv[1], "echo") == 0) rc = run_echo(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "touch") == 0) rc = run_touch(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "display") == 0) rc = run_display(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "load") == 0) rc = run_load(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "phase") == 0) rc = run_phase(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "floors") == 0) rc = run_floors(argc, argv);
  if (rc == 2) fprintf(stderr, "usage: probe echo|touch|display|load|phase|floors ... (see the source)\n");
  fflush(stdout);
  return rc;
}

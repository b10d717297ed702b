/*
 * Connects to a Unix stream socket within a time limit and tells who is at the other end.
 * connectLocal gets its address from localAddress and hands back a blocking descriptor that the
 * caller must close. peerIsSysop judges by the user id peerUid reads from the kernel, and a failed
 * read counts as not the sysop.
 */
#include "host/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pc/machine.h"
#include "pc/wait.h"

namespace host {

bool localAddress(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  // With a sun_path of 108 bytes the longest path taken is 107, so a zero from the cleared struct
  // still ends it.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// A Unix socket's connect does not wait for room in the listener's backlog
// when the socket is non-blocking: it says EAGAIN, and is tried again a
// little later until the time is up.
int connectLocal(const std::string& path, int timeoutMs, std::string* why, bool* refused) {
  if (refused) *refused = false;
  sockaddr_un addr;
  if (!localAddress(path, &addr)) {
    *why = "the path is too long for a Unix socket";
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::string("cannot make a socket: ") + std::strerror(errno);
    return -1;
  }
  int64_t until = pc::monotonicMs() + timeoutMs;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // The deadline is checked only after a failed attempt, so a timeout of 0 still tries once.
    if (err != EAGAIN || pc::monotonicMs() >= until) {
      if (err == EAGAIN) *why = "it does not take connections (the node is stopped or overrun)";
      else *why = std::strerror(err);
      if (refused) *refused = err == ECONNREFUSED || err == ENOENT;
      ::close(fd);
      return -1;
    }
    pc::sleepFor(20);
  }
  // Non-blocking mode was for the timed connect alone; the caller's reads and writes will wait.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

uid_t peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return uid_t(-1);
  return cred.uid;
}

bool peerIsSysop(int fd) {
  uid_t uid = peerUid(fd);
  return uid != uid_t(-1) && (uid == 0 || uid == ::geteuid());
}

}  // namespace host

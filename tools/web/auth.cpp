/*
 * Makes and checks the login token, keeps the open sessions in memory and works out how long
 * answers to guesses wait. randomHex supplies both a new token file's secret and every session id.
 * Sessions and Backoff hold plain containers without a lock and take the time from the caller, so
 * their calls must not overlap and must share one clock. Backoff never sleeps: it hands back
 * milliseconds and the caller holds the answer. After a wrong token, failed has to come before
 * delayFor, which reads the count that failed raises.
 */
#include "auth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "message.h"

namespace web {

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may give fewer bytes than asked, so each turn goes on behind those already filled.
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: no secret worth the name
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : raw) {
    // Without the cast a byte above 0x7F could be a negative index where char is signed; 0xA7
    // gives "a7".
    out.push_back(kHex[uint8_t(c) >> 4]);
    out.push_back(kHex[uint8_t(c) & 15]);
  }
  return out;
}

namespace {

bool readToken(int fd, std::string* token, std::string* why) {
  char buf[512];
  std::string text;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > 4096) break;
  }
  // Only the first line counts; without a line end, find_first_of gives npos and substr keeps the
  // whole text.
  size_t end = text.find_first_of("\r\n");
  text = text.substr(0, end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (text.size() < 16) {
    *why = "it holds no token (one line of at least 16 characters)";
    return false;
  }
  for (char c : text) {
    if (uint8_t(c) <= 0x20 || uint8_t(c) >= 0x7F) {
      *why = "the token may hold only printable ASCII without spaces";
      return false;
    }
  }
  *token = text;
  return true;
}

// Works upwards until a path exists, then makes directories on the way back: for /a/b/c/token with
// only /a there, /a/b comes first, then /a/b/c.
bool makeParent(const std::string& file, std::string* why) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string dir = file.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return true;
  if (!makeParent(dir, why)) return false;
  // EEXIST is no failure: another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool loadToken(const std::string& file, std::string* token, bool* made, std::string* why) {
  *made = false;
  // Without blocking: a FIFO (or a device) put there would hold the start
  // for good; it is refused below as not a regular file.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    if (!makeParent(file, why)) return false;
    std::string fresh = randomHex(32);
    // O_EXCL makes this fail if a file has appeared since the first open, rather than write over
    // it.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *why = std::strerror(errno);
      return false;
    }
    std::string line = fresh + "\n";
    // The umask may have taken bits from the mode given to open; fchmod sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    // Kept now, since close and unlink may change errno.
    int err = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(file.c_str());
      *why = std::strerror(err);
      return false;
    }
    *token = fresh;
    *made = true;
    return true;
  }
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = false;
  // Checked on the open descriptor, not the path, so the file examined is the one read.
  if (::fstat(fd, &st) != 0) *why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) *why = "not a regular file";
  else if (st.st_uid != ::geteuid()) *why = "the file is not ours (uid " + std::to_string(st.st_uid) + ")";
  else if (st.st_mode & 077) *why = "others may read or write it (chmod 600 it)";
  else ok = readToken(fd, token, why);
  ::close(fd);
  return ok;
}

std::string defaultTokenFile() {
  if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
    std::string first(state);
    // systemd separates several state directories with colons; the first is used.
    first = first.substr(0, first.find(':'));
    return first + "/token";
  }
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::string(config) + "/yarvex-web/token";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config/yarvex-web/token";
}

std::string Sessions::open(int64_t nowMs, std::string* evicted) {
  std::erase_if(sessions_, [&](const Session& s) { return nowMs - s.lastMs > kIdleMs; });
  // Expired sessions are already out, so a live one goes only when the table is still full.
  if (sessions_.size() >= kMaxSessions) {
    size_t oldest = 0;
    for (size_t i = 1; i < sessions_.size(); ++i)
      if (sessions_[i].lastMs < sessions_[oldest].lastMs) oldest = i;
    if (evicted) *evicted = sessions_[oldest].id;
    sessions_.erase(sessions_.begin() + long(oldest));
  }
  sessions_.push_back(Session{randomHex(32), nowMs});
  return sessions_.back().id;
}

bool Sessions::valid(const std::string& cookie, int64_t nowMs) {
  // Every session compared whole, whichever matches: the time taken does
  // not tell how much of a guess was right.
  Session* found = nullptr;
  for (Session& s : sessions_)
    if (sameSecret(s.id, cookie) && nowMs - s.lastMs <= kIdleMs) found = &s;
  if (!found || cookie.empty()) return false;
  // A successful check counts as use and starts the idle time again.
  found->lastMs = nowMs;
  return true;
}

void Sessions::close(const std::string& cookie) {
  std::erase_if(sessions_, [&](const Session& s) { return sameSecret(s.id, cookie); });
}

std::vector<std::string> Sessions::expire(int64_t nowMs) {
  std::vector<std::string> gone;
  for (const Session& s : sessions_)
    if (nowMs - s.lastMs > kIdleMs) gone.push_back(s.id);
  // Same test and same nowMs as the loop above, so the ids returned are exactly those erased.
  std::erase_if(sessions_, [&](const Session& s) { return nowMs - s.lastMs > kIdleMs; });
  return gone;
}

std::vector<std::string> Sessions::clear() {
  std::vector<std::string> gone;
  for (const Session& s : sessions_) gone.push_back(s.id);
  sessions_.clear();
  return gone;
}

int64_t Backoff::globalDelay(int64_t nowMs) {
  // Each call takes a place in the queue: three calls at the same moment on an empty queue wait
  // 100, 200 and 300 ms.
  int64_t at = globalNextMs_ > nowMs ? globalNextMs_ : nowMs;
  globalNextMs_ = at + kGlobalStepMs;
  int64_t wait = at + kGlobalStepMs - nowMs;
  return wait > kLongestMs ? kLongestMs : wait;
}

void Backoff::forgetOld(int64_t nowMs) {
  std::erase_if(addresses_, [&](const auto& a) { return nowMs - a.second.lastFailMs > kForgetMs; });
  // Ends one below the limit, leaving room for the entry failed adds next.
  while (addresses_.size() >= kMaxAddresses) {
    auto oldest = addresses_.begin();
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it)
      if (it->second.lastFailMs < oldest->second.lastFailMs) oldest = it;
    addresses_.erase(oldest);
  }
}

// Not a mere query: each call for an address with failures also moves its nextMs on.
int64_t Backoff::delayFor(const std::string& address, int64_t nowMs) {
  auto it = addresses_.find(address);
  if (it == addresses_.end() || it->second.fails == 0) return 0;
  if (nowMs - it->second.lastFailMs > kForgetMs) {
    addresses_.erase(it);
    return 0;
  }
  Address& a = it->second;
  int64_t step = kFirstMs;
  // One failure gives 250 ms, two 500, six 8000; stopping at kMostMs also keeps the doubling from
  // overflowing.
  for (int i = 1; i < a.fails && step < kMostMs; ++i) step *= 2;
  if (step > kMostMs) step = kMostMs;
  // Starts after the address's previous wait: two wrong tokens at the same moment wait 250 and 750
  // ms.
  int64_t at = a.nextMs > nowMs ? a.nextMs : nowMs;
  a.nextMs = at + step;
  // A queue of waits is bounded too: past a minute's worth the answer goes
  // after the longest wait (the limit of waiting answers per address bounds
  // how many wait).
  int64_t wait = at + step - nowMs;
  return wait > kLongestMs ? kLongestMs : wait;
}

void Backoff::failed(const std::string& address, int64_t nowMs) {
  // Only a new address can grow the map, so only then is it pruned.
  if (addresses_.find(address) == addresses_.end()) forgetOld(nowMs);
  Address& a = addresses_[address];
  if (a.fails < 64) ++a.fails;
  a.lastFailMs = nowMs;
}

// The pending nextMs goes with the count, so the address's next attempt starts with no wait of its
// own.
void Backoff::succeeded(const std::string& address) { addresses_.erase(address); }

}  // namespace web

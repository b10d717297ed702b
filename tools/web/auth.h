// Who may see the nodes: the token kept in a file of mode 0600, the session
// cookies it is exchanged for, and the slowing of bad logins.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace web {

// `bytes` random bytes (getrandom) as lower-case hex.
std::string randomHex(size_t bytes);

// The token in FILE, or a new one written there (mode 0600, the directory
// made 0700 when missing). False with the reason when the file cannot be
// read or made, is not a regular file of our own, is readable by others, or
// holds no token of at least 16 characters.
bool loadToken(const std::string& file, std::string* token, bool* made, std::string* why);
// Where the token lives when --token-file is not given: the service's state
// directory under systemd ($STATE_DIRECTORY), else the user's configuration
// directory ($XDG_CONFIG_HOME or ~/.config)/yarvex-web/token.
std::string defaultTokenFile();

// Sessions: a cookie value each, given for the token, forgotten after a
// day unused or when more than kMaxSessions are open (the least recently
// used goes). Looked up in constant time per session.
class Sessions {
 public:
  static constexpr size_t kMaxSessions = 64;
  static constexpr int64_t kIdleMs = 24 * 3600 * 1000;
  // A new session; the one let go to make room, if any, in `evicted`.
  std::string open(int64_t nowMs, std::string* evicted = nullptr);
  bool valid(const std::string& cookie, int64_t nowMs);
  void close(const std::string& cookie);
  // The sessions unused for kIdleMs, forgotten and given back (their pages end).
  std::vector<std::string> expire(int64_t nowMs);
  // Every session forgotten (the token changed), given back.
  std::vector<std::string> clear();
  size_t size() const { return sessions_.size(); }

 private:
  struct Session {
    std::string id;
    int64_t lastMs;
  };
  std::vector<Session> sessions_;
};

// Bad logins slowed, per address: after a wrong token the address's next
// answers (right or wrong) wait, twice as long after each wrong one (from
// kFirstMs up to kMostMs); the waits of one address follow each other, so
// that many connections at once guess no faster. Forgotten after
// kForgetMs without a wrong token, or when kMaxAddresses are known.
//
// Beside it one queue for every address together: the answer to each wrong
// token, and to each session cookie that is no session, waits its turn
// there, kGlobalStepMs after the one before, so that all addresses at once
// get no more than ten such answers a second. Right tokens and known
// sessions never wait in it. No wait is longer than kLongestMs: the
// connection limits bound how many wait at once.
class Backoff {
 public:
  static constexpr int64_t kFirstMs = 250, kMostMs = 8000, kForgetMs = 15 * 60 * 1000;
  static constexpr int64_t kGlobalStepMs = 100, kLongestMs = 60000;
  static constexpr size_t kMaxAddresses = 4096;
  // How long the answer to this attempt from `address` waits.
  int64_t delayFor(const std::string& address, int64_t nowMs);
  void failed(const std::string& address, int64_t nowMs);
  void succeeded(const std::string& address);
  // How long the answer to a wrong guess (a token or a cookie) waits in the
  // queue of every address.
  int64_t globalDelay(int64_t nowMs);
  size_t size() const { return addresses_.size(); }

 private:
  struct Address {
    int fails = 0;
    int64_t lastFailMs = 0;
    int64_t nextMs = 0;  // when the next answer may go
  };
  void forgetOld(int64_t nowMs);
  std::map<std::string, Address> addresses_;
  int64_t globalNextMs_ = 0;
};

}  // namespace web

#include "host/fd_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/term_restore.h"
#include "pc/machine.h"
#include "pc/trace.h"
#include "pc/uart_registers.h"
#include "pc/wait.h"

namespace host {

namespace {

constexpr size_t kInboxLimit = 16384;  // decoded bytes held before the wire is left unread
constexpr size_t kReportTail = 16;     // a cursor report's longest form, and then some
constexpr size_t kHighWater = 65536;   // output held before CTS drops

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

}  // namespace

FdLine::FdLine(int inFd, int outFd, std::unique_ptr<Codec> codec, bool own)
    : inFd_(inFd),
      outFd_(outFd),
      codec_(std::move(codec)),
      rawCodec_(!codec_->isTelnet()),
      straight_(rawCodec_),
      own_(own) {
  setNonBlocking(inFd_, true);
  if (outFd_ != inFd_) setNonBlocking(outFd_, true);
  setOutputBuffer(outputBuffer_.data(), kOutputBuffer);
  codec_->start(outbox_);
  writeWire();
}

FdLine::~FdLine() {
  FdLine::flush(500);
  for (auto it = savedModes_.rbegin(); it != savedModes_.rend(); ++it) {
    ::tcsetattr(it->fd, TCSADRAIN, &it->modes);
    TerminalGuard::forgetModes(it->fd);
  }
  if (pairParent_ >= 0) ::close(pairParent_);
  if (own_) {
    ::close(inFd_);
    if (outFd_ != inFd_) ::close(outFd_);
  } else {
    setNonBlocking(inFd_, false);
    if (outFd_ != inFd_) setNonBlocking(outFd_, false);
  }
}

std::string FdLine::peer() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char host[INET6_ADDRSTRLEN] = "";
  if (::getpeername(inFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return "a local socket";
  }
  if (const char* tty = ::ttyname(inFd_)) return std::string("terminal ") + tty;
  struct stat st;
  if (::fstat(inFd_, &st) == 0 && S_ISFIFO(st.st_mode)) return "a pipe";
  return "descriptor " + std::to_string(inFd_);
}

bool FdLine::sameFileAs(int fd) const {
  struct stat a, b;
  if (::fstat(fd, &a) != 0) return false;
  for (int own : {inFd_, outFd_}) {
    if (::fstat(own, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  }
  return false;
}

void FdLine::makeRaw(int fd) {
  termios t;
  if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) return;
  for (const SavedTerminal& s : savedModes_) {
    termios other;
    // Standard input and output on one terminal: one set of settings.
    if (::tcgetattr(s.fd, &other) == 0 && ::ttyname(s.fd) && ::ttyname(fd) &&
        std::string(::ttyname(s.fd)) == ::ttyname(fd))
      return;
  }
  savedModes_.push_back({fd, t});
  TerminalGuard::rememberModes(fd, t);
  // No echo, no line editing, no signal keys, no CR/LF translation either
  // way, eight bits: a caller's Ctrl-C is a byte like any other.
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &t);
}

namespace {

// What a read that ended the connection says: end of file is the caller's
// orderly close, EIO a terminal whose other end closed (a board's pty); any
// other error is told with errno's words.
const char* readEnd(ssize_t n) {
  if (n == 0) return "the caller closed the connection";
  return errno == EIO ? "the terminal closed (EIO)" : "read";
}
int readError(ssize_t n) { return n < 0 && errno != EIO ? errno : 0; }

}  // namespace

void FdLine::hangUp(const char* why, int error) {
  if (connected_ && dropReason_.empty())
    dropReason_ = error ? std::string(why) + ": " + std::strerror(error) : std::string(why);
  connected_ = false;
  stuckSince_ = -1;
  clearOutputBuffer();
  setOutputBuffer(nullptr, 0);  // what the door sends now goes nowhere
  outbox_.clear();
  refreshModem();
}

void FdLine::refreshModem() {
  bool up =
      connected_ && !hasModem_ && !TerminalGuard::hangUpSignalled() && outbox_.size() + kOutputBuffer < kHighWater;
  cacheModemStatus(up ? pc::uart::kMsrCtsAndDcd : 0);
}

void FdLine::encodeRaw() {
  size_t n = bufferedCount();
  if (n == 0) return;
  if (straight_) {
    outbox_.append(reinterpret_cast<const char*>(buffered()), n);
  } else if (charset_ == Charset::Utf8) {
    translated_.clear();
    toUtf8_.encode(buffered(), n, translated_);
    codec_->encode(reinterpret_cast<const uint8_t*>(translated_.data()), translated_.size(), outbox_);
  } else {
    codec_->encode(buffered(), n, outbox_);
  }
  clearOutputBuffer();
}

void FdLine::setCharset(Charset charset) {
  encodeRaw();
  charset_ = charset;
  straight_ = rawCodec_ && charset_ != Charset::Utf8;
  fromUtf8_.reset();
}

// The caller's terminal is asked where its cursor stands after a carriage
// return and one two-byte UTF-8 character: a UTF-8 terminal shows one glyph
// and answers column 2; a CP437 one shows two. A terminal that does not
// answer within the wait is CP437. The probe is wiped from the screen; what
// the caller typed meanwhile stays for the door, read in the character set
// found (a character cut by the end of the wait is completed by what
// follows). What comes is read as it comes, and a flood is kept bounded:
// its first part for the door, its last bytes, where a report may start.
Charset FdLine::detectCharset(int timeoutMs, const LineWait* wait) {
  static const char kProbe[] = "\r\xc3\xa9\x1b[6n";
  codec_->encode(reinterpret_cast<const uint8_t*>(kProbe), sizeof kProbe - 1, outbox_);
  writeWire();
  Charset found = Charset::Cp437;
  std::string typed;  // what the caller sent since the probe, telnet taken out
  int64_t until = pc::monotonicMs() + timeoutMs;
  for (;;) {
    size_t at = 0, length = 0;
    int column = 0;
    if (findCursorReport(typed, &at, &length, &column)) {
      typed.erase(at, length);
      found = column == 2 ? Charset::Utf8 : Charset::Cp437;
      break;
    }
    if (typed.size() > kInboxLimit) typed.erase(kInboxLimit - kReportTail, typed.size() - kInboxLimit);
    int64_t left = until - pc::monotonicMs();
    if (left <= 0 || !connected_ || TerminalGuard::stopRequested() || TerminalGuard::hangUpSignalled()) break;
    std::vector<pollfd> fds{pollfd{inFd_, short(outbox_.size() < kHighWater ? POLLIN : 0), 0}};
    if (!outbox_.empty()) fds.push_back(pollfd{outFd_, POLLOUT, 0});
    if (wait && wait->addPollFds) wait->addPollFds(fds);
    int next = wait && wait->nextDeadlineMs ? wait->nextDeadlineMs() : -1;
    pc::sleepOn(fds, int(next >= 0 && next < left ? next : left));
    if (wait && wait->serve) wait->serve();
    readWhileDetecting(typed);
    writeWire();
  }
  static const char kWipe[] = "\r\x1b[K";
  codec_->encode(reinterpret_cast<const uint8_t*>(kWipe), sizeof kWipe - 1, outbox_);
  writeWire();
  // A report that comes late, or twice, is no key of the caller's.
  swallowReportsUntil_ = pc::monotonicMs() + kLateReportMs;
  setCharset(found);
  if (found == Charset::Utf8) fromUtf8_.decode(reinterpret_cast<const uint8_t*>(typed.data()), typed.size(), inbox_);
  else inbox_ += typed;
  if (inboxPos_ < inbox_.size()) noteInput();
  return found;
}

void FdLine::readWhileDetecting(std::string& typed) {
  uint8_t buf[4096];
  while (connected_ && outbox_.size() < kHighWater) {
    ssize_t n = ::read(inFd_, buf, sizeof buf);
    if (n > 0) {
      codec_->decode(buf, size_t(n), typed, outbox_);
      if (typed.size() > kInboxLimit) typed.erase(kInboxLimit - kReportTail, typed.size() - kInboxLimit);
      if (size_t(n) < sizeof buf) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    hangUp(readEnd(n), readError(n));
  }
}

// The board's SIGHUP says the caller is gone, whatever the descriptors say.
bool FdLine::carrier() {
  checkStall();
  if (!connected_ || TerminalGuard::hangUpSignalled()) return false;
  if (modemCarrier()) return true;
  if (dropReason_.empty()) dropReason_ = "the modem dropped carrier (DCD)";
  return false;
}

// Output that has waited the whole stall limit without one byte taken: a
// caller who stopped reading is as gone as one who hung up.
void FdLine::checkStall() {
  if (stuckSince_ < 0 || stallLimitMs_ <= 0 || !connected_) return;
  if (pc::monotonicMs() - stuckSince_ < stallLimitMs_) return;
  stalled_ = true;
  hangUp("the caller took no output", 0);
}

int FdLine::nextDeadlineMs() {
  int64_t next = -1;
  if (stuckSince_ >= 0 && stallLimitMs_ > 0 && connected_) next = stuckSince_ + stallLimitMs_;
  if (!heldReport_.empty() && (next < 0 || swallowReportsUntil_ + 1 < next)) next = swallowReportsUntil_ + 1;
  if (next < 0) return -1;
  int64_t left = next - pc::monotonicMs();
  return int(left < 0 ? 0 : left);
}

bool FdLine::clearToSend() {
  if (!connected_) return true;  // let the sender reach the carrier test
  if (bufferedCount() + outbox_.size() >= kHighWater) {
    writeWire();
    if (outbox_.size() >= kHighWater) {
      pollfd p{outFd_, POLLOUT, 0};
      pc::sleepOn(&p, 1, 10);
      writeWire();
    }
  }
  return bufferedCount() + outbox_.size() < kHighWater && modemClearToSend();
}

uint8_t FdLine::modemLines() {
  uint8_t lines = uint8_t((clearToSend() ? pc::uart::kMsrCts : 0) | (carrier() ? pc::uart::kMsrDcd : 0));
  refreshModem();
  // A door waiting for CTS still has its host work done on time: the
  // sysop's screen and keys, the board's signals.
  if (!(lines & pc::uart::kMsrCts)) askForSlowPath();
  return lines;
}

// A byte that found the output buffer full: the buffer goes through the codec and
// out first.
void FdLine::transmit(uint8_t byte) {
  if (!connected_) return;
  writeWire();
  send(byte);
}

int FdLine::receive() {
  if (inboxPos_ >= inbox_.size()) return -1;
  uint8_t b = uint8_t(inbox_[inboxPos_++]);
  if (inboxPos_ == inbox_.size()) {
    inbox_.clear();
    inboxPos_ = 0;
  }
  return b;
}

void FdLine::discardReceived() {
  inbox_.clear();
  inboxPos_ = 0;
  fromUtf8_.reset();
}

void FdLine::addPollFds(std::vector<pollfd>& fds) {
  if (!connected_ || pairParent_ >= 0 || direct_) return;
  if (inbox_.size() - inboxPos_ < kInboxLimit && outbox_.size() < kHighWater) fds.push_back(pollfd{inFd_, POLLIN, 0});
  if (!outbox_.empty() || bufferedCount() != 0) fds.push_back(pollfd{outFd_, POLLOUT, 0});
}

void FdLine::readWire() {
  uint8_t buf[4096];
  // A caller whose replies back up (it sends negotiation and never reads)
  // is not read either, so that nothing it sends grows the door.
  while (connected_ && inbox_.size() - inboxPos_ < kInboxLimit && outbox_.size() < kHighWater) {
    ssize_t n = ::read(inFd_, buf, sizeof buf);
    if (n > 0) {
      size_t before = inbox_.size();
      if (charset_ == Charset::Utf8) {
        translated_.clear();
        codec_->decode(buf, size_t(n), translated_, outbox_);
        fromUtf8_.decode(reinterpret_cast<const uint8_t*>(translated_.data()), translated_.size(), inbox_);
      } else {
        codec_->decode(buf, size_t(n), inbox_, outbox_);
      }
      if (swallowReportsUntil_ > 0 || !heldReport_.empty()) dropLateReports(before);
      if (inbox_.size() != before) noteInput();
      if (pc::trace::on())
        pc::trace::line("line fd %d: read %zd bytes, %zu for the door (%zu held)", inFd_, n, inbox_.size() - before,
                        inbox_.size() - inboxPos_);
      if (size_t(n) < sizeof buf) break;  // all there was: no second read to find it empty
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    hangUp(readEnd(n), readError(n));  // end of file, or the line went away (EIO on a pty, ECONNRESET)
  }
  refreshModem();
}

void FdLine::writeWire() {
  size_t buffered = bufferedCount();
  encodeRaw();
  size_t done = 0;
  while (connected_ && done < outbox_.size()) {
    ssize_t n = ::send(outFd_, outbox_.data() + done, outbox_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(outFd_, outbox_.data() + done, outbox_.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EIO) hangUp("the terminal closed (EIO)", 0);
    else hangUp("write", n < 0 ? errno : EIO);
    return;
  }
  outbox_.erase(0, done);
  if ((done || buffered) && pc::trace::on())
    pc::trace::line("line fd %d: %zu door bytes staged, %zu bytes sent, %zu waiting", outFd_, buffered, done,
                    outbox_.size());
  if (outbox_.empty() || done > 0) stuckSince_ = -1;
  else if (stuckSince_ < 0) stuckSince_ = pc::monotonicMs();
  checkStall();
  refreshModem();
}

void FdLine::pump() {
  if (pairParent_ >= 0 || direct_) return;  // a child has the line
  if (!heldReport_.empty() && pc::monotonicMs() > swallowReportsUntil_) {
    inbox_ += heldReport_;  // no report after all: the caller's keys
    heldReport_.clear();
    noteInput();
  }
  // What the door said goes first (an echo waits for no read); then what
  // came in, and the replies it asked for.
  writeWire();
  readWire();
  if (!outbox_.empty()) writeWire();
}

void FdLine::flush(int timeoutMs) {
  int64_t until = pc::monotonicMs() + timeoutMs;
  writeWire();
  while (carrier() && !outbox_.empty() && pc::monotonicMs() < until) {
    pollfd p{outFd_, POLLOUT, 0};
    pc::sleepOn(&p, 1, 20);
    writeWire();
  }
}

bool FdLine::beginHandover(pc::ChildLine& child) {
  flush(2000);
  discardReceived();
  if (!connected_) return false;
  codec_->setTransparent(true);
  if (!codec_->isTelnet()) {
    // The child speaks on the line's own descriptors.
    setNonBlocking(inFd_, false);
    if (outFd_ != inFd_) setNonBlocking(outFd_, false);
    direct_ = true;
    child.in = inFd_;
    child.out = outFd_;
    return true;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  pairParent_ = sv[0];
  setNonBlocking(pairParent_, true);
  child.in = sv[1];
  child.out = sv[1];
  childEnd_ = sv[1];
  return true;
}

void FdLine::addHandoverPollFds(std::vector<pollfd>& fds) {
  if (pairParent_ < 0) return;
  fds.push_back(pollfd{pairParent_, short(POLLIN | (toChild_.empty() ? 0 : POLLOUT)), 0});
  if (connected_) fds.push_back(pollfd{inFd_, POLLIN, 0});
  if (!outbox_.empty()) fds.push_back(pollfd{outFd_, POLLOUT, 0});
}

void FdLine::pumpHandover() {
  if (direct_) {
    // The child reads the line itself; the door only looks for its end.
    pollfd p{inFd_, POLLRDHUP, 0};
    if (connected_ && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) {
      // A reset shows as the socket's pending error; a close as end of file.
      int error = 0;
      socklen_t size = sizeof error;
      if (!(p.revents & POLLERR) || ::getsockopt(inFd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = 0;
      if (::isatty(inFd_)) hangUp("the terminal closed (EIO)", 0);  // a pty the child had
      else hangUp(error ? "read" : "the caller closed the connection", error);
    }
    return;
  }
  if (pairParent_ < 0) return;
  if (childEnd_ >= 0) {  // the child has its copy now
    ::close(childEnd_);
    childEnd_ = -1;
  }
  if (!carrier()) ::shutdown(pairParent_, SHUT_RDWR);  // the caller is gone: so is the child's line
  uint8_t buf[8192];
  // Caller to child, while replies to the caller do not back up.
  if (connected_ && toChild_.size() < 65536 && outbox_.size() < kHighWater) {
    ssize_t n = ::read(inFd_, buf, sizeof buf);
    if (n > 0) codec_->decode(buf, size_t(n), toChild_, outbox_);
    else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) hangUp(readEnd(n), readError(n));
  }
  while (!toChild_.empty()) {
    ssize_t n = ::send(pairParent_, toChild_.data(), toChild_.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    toChild_.erase(0, size_t(n));
  }
  // Child to caller.
  if (outbox_.size() < kHighWater) {
    ssize_t n = ::read(pairParent_, buf, sizeof buf);
    if (n > 0) codec_->encode(buf, size_t(n), outbox_);
  }
  writeWire();
}

void FdLine::endHandover() {
  if (pairParent_ >= 0) {
    if (childEnd_ >= 0) {
      ::close(childEnd_);
      childEnd_ = -1;
    }
    // What the child wrote last still reaches the caller.
    uint8_t buf[8192];
    ssize_t n;
    while ((n = ::read(pairParent_, buf, sizeof buf)) > 0) codec_->encode(buf, size_t(n), outbox_);
    flush(2000);
    ::close(pairParent_);
    pairParent_ = -1;
    toChild_.clear();
  }
  if (direct_) {
    setNonBlocking(inFd_, true);
    if (outFd_ != inFd_) setNonBlocking(outFd_, true);
    direct_ = false;
    dropPendingInput();
  }
  codec_->setTransparent(false);
  discardReceived();
}

namespace {

// Where a cursor report's beginning stands at the end of `text` (from
// `from` on): ESC, ESC [, then up to four digits, a semicolon and up to four
// more; npos when the text does not end so.
size_t reportBeginningAt(const std::string& text, size_t from) {
  size_t start = text.size() > from + 11 ? text.size() - 11 : from;
  for (size_t at = text.find('\x1b', start); at != std::string::npos; at = text.find('\x1b', at + 1)) {
    size_t i = at + 1;
    if (i < text.size() && text[i++] != '[') continue;
    int digits = 0, semicolons = 0;
    bool fits = true;
    for (; i < text.size() && fits; ++i) {
      if (text[i] >= '0' && text[i] <= '9') fits = ++digits <= 4;
      else if (text[i] == ';' && semicolons == 0 && digits > 0) semicolons = 1, digits = 0;
      else fits = false;
    }
    if (fits) return at;
  }
  return std::string::npos;
}

}  // namespace

// For a few seconds after the detection, cursor reports are taken out of
// what the caller sends, also one cut in two by the reads: a report's
// beginning at the end of a read is held until the next read.
void FdLine::dropLateReports(size_t from) {
  if (!heldReport_.empty()) {
    inbox_.insert(from, heldReport_);
    heldReport_.clear();
  }
  if (pc::monotonicMs() > swallowReportsUntil_) {
    swallowReportsUntil_ = 0;
    return;
  }
  size_t at = 0, length = 0;
  int column = 0;
  while (from < inbox_.size()) {
    std::string fresh = inbox_.substr(from);
    if (!findCursorReport(fresh, &at, &length, &column)) break;
    inbox_.erase(from + at, length);
  }
  size_t tail = reportBeginningAt(inbox_, from);
  if (tail != std::string::npos) {
    heldReport_ = inbox_.substr(tail);
    inbox_.erase(tail);
  }
}

// What the caller sent while a child had the line is not the door's: keys
// typed during a transfer never reach the menu afterwards.
void FdLine::dropPendingInput() {
  if (::isatty(inFd_)) ::tcflush(inFd_, TCIFLUSH);
  uint8_t buf[4096];
  for (int i = 0; i < 1024 && connected_; ++i) {  // bounded: a flood goes on being dropped later
    ssize_t n = ::read(inFd_, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) hangUp(readEnd(n), readError(n));
    break;
  }
}

// --- serial devices -------------------------------------------------------------

TtyLine::TtyLine(int fd, bool ignoreDcd, bool ignoreCts)
    : FdLine(fd, fd, std::make_unique<RawCodec>(), true), ignoreDcd_(ignoreDcd), ignoreCts_(ignoreCts) {
  hasModem_ = true;
  refreshModem();
  makeRaw(fd);
  termios t;
  if (::tcgetattr(fd, &t) == 0) {
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | HUPCL;
    t.c_cflag &= ~CLOCAL;
    if (ignoreDcd_) t.c_cflag |= CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
  }
}

namespace {

// The termios speed of a rate the UART's divisor gives, B0 for one a tty has
// no speed for (it is then left as it was).
constexpr speed_t termiosSpeed(uint32_t bps) {
  switch (bps) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}
static_assert(std::ranges::all_of(pc::uart::kRates, [](uint32_t r) { return termiosSpeed(r) != B0; }),
              "every rate the driver sets is a speed of the tty");

}  // namespace

void TtyLine::setRate(uint32_t bps) {
  speed_t s = termiosSpeed(bps);
  termios t;
  if (s == B0 || ::tcgetattr(inFd_, &t) != 0) return;
  ::cfsetispeed(&t, s);
  ::cfsetospeed(&t, s);
  ::tcsetattr(inFd_, TCSANOW, &t);
}

int TtyLine::modemBits() {
  int64_t now = pc::monotonicMs();
  if (now - checkedAt_ >= 5) {  // the modem lines are read at most every few milliseconds
    checkedAt_ = now;
    int bits = 0;
    // A device without modem lines (a pty): the connection is the carrier.
    bits_ = ::ioctl(inFd_, TIOCMGET, &bits) == 0 ? bits : TIOCM_CD | TIOCM_CTS;
  }
  return bits_;
}

// DCD has no descriptor event: a waiting door looks a few times a second.
int TtyLine::nextDeadlineMs() {
  int own = FdLine::nextDeadlineMs();
  if (ignoreDcd_) return own;
  return own >= 0 && own < kModemLookMs ? own : kModemLookMs;
}

bool TtyLine::modemCarrier() { return ignoreDcd_ || (modemBits() & TIOCM_CD); }

bool TtyLine::modemClearToSend() { return ignoreCts_ || (modemBits() & TIOCM_CTS); }

}  // namespace host

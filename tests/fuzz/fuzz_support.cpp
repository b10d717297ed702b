/*
 * Lays out a throwaway DOS board on the host's disk and plays one scripted call of the door
 * against it. A Board copies the sample tree and then writes its own records over and beside the
 * copy; a Session maps such a tree as drive C:, makes its machine the current one and resets the
 * door's records, so it has to exist before the body runs. While the body runs, control comes back
 * through idle(), which types the next entry, then drops the carrier, then ends the program. Setup
 * failures and a door that will not stop both end in finding(), which aborts.
 */
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/yarvex.h"
#include "door/core/doorinfo.h"
#include "door/serial/uart.h"
#include "door/term/term.h"
#include "pc/ascii.h"
#include "pc/errors.h"
#include "pc/shell.h"

#ifndef YX_SOURCE_DIR
#error "YX_SOURCE_DIR names the source tree"
#endif

namespace yxfuzz {

bool tracing() {
  static const bool on = std::getenv("YX_FUZZ_TRACE") != nullptr;
  return on;
}

bool known(const char* property) {
  static const std::string list = [] {
    const char* env = std::getenv("YX_FUZZ_KNOWN");
    // Commas go round the list and the name so that only whole names match: with "ab,cd" the list
    // is ",ab,cd,", and "a" is not found in it. Blanks are not trimmed.
    return "," + std::string(env ? env : "") + ",";
  }();
  return list.find("," + std::string(property) + ",") != std::string::npos;
}

void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n==FINDING== %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  std::fflush(stderr);
  // abort() runs no exit handlers, so the directories made by processDirectory stay on disk after
  // a finding.
  std::abort();
}

// --- files -------------------------------------------------------------------------

void writeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) finding("harness: cannot write", path);
  size_t done = 0;
  // A write may take only part of the bytes, so each turn goes on from `done`. With no bytes the
  // loop is skipped and the file is left empty.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) finding("harness: short write", path);
    done += size_t(n);
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty; callers cannot tell the two apart.
  if (fd < 0) return out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Makes the last component only, so parents come first, and an existing directory is left as it
// is.
void makeDir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

namespace {

std::vector<std::string>& madeDirectories() {
  static auto* dirs = new std::vector<std::string>;  // still there when the exit handlers run
  return *dirs;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void removeMadeDirectories() {
  // FTW_DEPTH visits contents before their directory, which remove() needs empty; FTW_PHYS removes
  // a symbolic link itself instead of walking into its target.
  for (const auto& d : madeDirectories()) ::nftw(d.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void copyTree(const std::string& from, const std::string& to) {
  makeDir(to);
  DIR* d = ::opendir(from.c_str());
  if (!d) finding("harness: no such directory", from);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string src = from + "/" + n, dst = to + "/" + n;
    struct stat st;
    // stat() follows links, so a link is copied as what it points to, and a dangling one is
    // skipped.
    if (::stat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) copyTree(src, dst);
    else if (S_ISREG(st.st_mode)) writeFile(dst, readFile(src));
  }
  ::closedir(d);
}

}  // namespace

std::string hex(const std::string& s, size_t limit) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    // Two digits, a blank and the NUL fill `buf` exactly; the cast keeps a negative char from
    // printing as more than two digits.
    std::snprintf(buf, sizeof buf, "%02X ", uint8_t(s[i]));
    out += buf;
  }
  if (s.size() > limit) out += "...";
  return out;
}

std::string processDirectory(const std::string& tag) {
  const char* base = std::getenv("YX_FUZZ_TMP");
  if (!base || !*base) base = std::getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  makeDir(base);
  std::string tmpl = std::string(base) + "/yxfuzz-" + tag + ".XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) finding("harness: mkdtemp failed", tmpl);
  char real[PATH_MAX];
  if (!::realpath(buf.data(), real)) finding("harness: realpath failed", buf.data());
  static std::once_flag once;
  // One handler serves every directory, since it reads the list only at exit.
  std::call_once(once, [] { std::atexit(removeMadeDirectories); });
  madeDirectories().push_back(real);
  return real;
}

std::vector<Piece> split(const uint8_t* data, size_t size, const std::string& marker, size_t parts) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<Piece> out(parts);
  size_t from = 0;
  for (size_t i = 0; i < parts; ++i) {
    // The last piece is never searched, so it keeps any further markers: "a|b|c" cut at "|" into 2
    // parts gives "a" and "b|c". Into 4 parts, the fourth stays absent.
    size_t at = i + 1 < parts ? in.find(marker, from) : std::string::npos;
    out[i].present = true;
    out[i].bytes = in.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    from = at + marker.size();
  }
  return out;
}

// --- the board ------------------------------------------------------------------

Board::Board(const std::string& dropFile) {
  root = processDirectory("board");
  // The copy comes first: the writes below replace files in it, and the drop file is read from it.
  copyTree(std::string(YX_SOURCE_DIR) + "/examples/sample", root);
  writeFile(path("bbs/ZELBBS.CNF"), zelRecord("SAM SYSOP", "C:\\USERS", "C:\\BBS\\WORK"));
  writeFile(path("bbs/DOOR.SYS"), readFile(path("bbs/" + dropFile)));
  makeDir(path("pcb"));
  makeDir(path("pcb/MAIN"));
  writeFile(path("pcb/PCBOARD.SYS"), pcboardSys());
  writeFile(path("pcb/PCBOARD.DAT"), crlfLines(pcboardDatLines()));
  writeFile(path("pcb/USERS"), pcboardUsers());
}

// --- the caller's line -----------------------------------------------------------

void ScriptLine::transmit(uint8_t byte) {
  ++sentCount;
  if (tracing()) transcript.push_back(char(byte));
  tail.push_back(char(byte));
  // The 513th byte drops the oldest 256, so memory stays bounded and at least 257 recent bytes
  // remain.
  if (tail.size() > 512) tail.erase(0, 256);
}

int ScriptLine::receive() {
  if (incoming_.empty()) return -1;
  uint8_t b = incoming_.front();
  incoming_.pop_front();
  return b;
}

void ScriptLine::send(const std::string& bytes) {
  for (char c : bytes) incoming_.push_back(uint8_t(c));
  if (!bytes.empty()) noteInput();
}

// --- one call of the door ----------------------------------------------------------

Session::Session(const std::string& driveC, const std::string& doorDir) : clock(0), m(clock), driveC_(driveC) {
  // A fixed start keeps the machine's clock the same from run to run.
  pc::DateTime start{2026, 12, 22, 14, 0, 0};
  clock.set(start);
  startSeconds_ = clock.seconds();
  std::string why;
  if (!m.dos.mapDrive('C', driveC, &why)) finding("harness: drive C:", why);
  m.dos.selectDrive(2);
  if (m.dos.changeDirectory(doorDir) != 0) finding("harness: no door directory", doorDir);
  m.attachLine(0, &com1);
  m.attachLine(1, &com2);
  pc::setMachine(&m);
  m.useSubstitutes(&substitutes_);
  // Everything zero and empty, as at program start.
  yarvex::resetDoorState();
}

Session::~Session() {
  if (tracing()) {
    std::fprintf(stderr, "--- call: %zu of %zu keys typed, %d waits, clock +%llds\n", next_, keys.size(), idlePoints,
                 (long long)(clock.seconds() - startSeconds_));
    for (const std::string* t : {&com1.transcript, &com2.transcript}) {
      if (t->empty()) continue;
      std::string shown;
      for (unsigned char c : *t) {
        if (c == '\n' || (c >= 32 && c < 127)) shown.push_back(char(c));
        else if (c != '\r')
          shown += c == 0x1B ? "\\e" : "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      }
      std::fprintf(stderr, "--- the caller was sent:\n%s\n", shown.c_str());
    }
    std::fprintf(stderr, "--- the local screen:\n");
    for (int r = 0; r < pc::kRows; ++r) std::fprintf(stderr, "|%s|\n", m.screen.rowText(r).c_str());
  }
  // These globals outlive the Session, so they let go of the call before the members, `m` among
  // them, are destroyed.
  door::core.configFile.reset();
  pc::setMachine(nullptr);
  for (const auto& p : created_) ::unlink(p.c_str());
}

pc::RunResult Session::run(const std::function<void()>& body) { return pc::runProgram(body); }

int Session::run(pc::Machine& machine, const std::string& line) {
  commands.push_back(line);
  pc::CommandLine cl = pc::parseCommandLine(line);
  if (cl.words.empty()) return 0;
  // Any other command counts as having succeeded, though nothing ran.
  if (pc::ascii::lower(cl.words[0]) != "dir") return 0;
  int error = 0;
  std::string listing = pc::dirListing(machine.dos, cl.words.size() > 1 ? cl.words[1] : "", &error);
  if (!cl.redirect.empty()) {
    pc::HostPath hp = machine.dos.resolve(cl.redirect);
    struct stat st;
    // The added slash keeps out siblings: with drive C: at /tmp/b, /tmp/b2/x is refused.
    if (hp.error || hp.path.compare(0, driveC_.size() + 1, driveC_ + "/") != 0 || ::stat(hp.path.c_str(), &st) == 0)
      return 1;
    int fd = ::open(hp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    // Noted before the write, so that a file left by a failed write is removed too.
    created_.push_back(hp.path);
    bool ok = ::write(fd, listing.data(), listing.size()) == ssize_t(listing.size());
    ::close(fd);
    if (!ok) return 1;
  }
  return error == 0 ? 0 : 1;
}

void Session::idle(int /*timeoutMs*/) {
  ++idlePoints;
  clock.advance(1);  // a wait of whole seconds always ends
  const bool local = door::core.localMode != 0;
  // The next key once the door has taken the last (type-ahead would go to
  // whichever prompt came first). Keys the door leaves where they are (a
  // closed port, a loop that reads none) count as taken after a long while,
  // so that the call goes on.
  const bool taken =
      (com1.empty() && com2.empty() && serial::COMEMPTY() != 0 && m.keyboard.empty()) || ++untaken_ > kAfterHangUp;
  // `untaken_` grows only on waits that find input unread, because || skips the increment
  // otherwise; the 4001st such wait in a row lets the script go on.
  if (!hungUp_ && !taken) return;
  untaken_ = 0;
  if (next_ < keys.size()) {
    const std::string& k = keys[next_++];
    if (tracing()) {
      std::string& t = (door::DOORINFO.comPort == 2 ? com2 : com1).transcript;
      t += "\n[typed " + std::to_string(k.size()) + " bytes]\n";
    }
    if (local) {
      for (unsigned char c : k) m.keyboard.press(pc::keyWordForAscii(c));
    } else {
      // Remembers that a key went over a line; without one, an endless call is ended with no
      // finding.
      remote_ = true;
      (door::DOORINFO.comPort == 2 ? com2 : com1).send(k);
    }
    return;
  }
  if (!hungUp_) {
    hungUp_ = true;
    // Returning right after the carrier drops gives the door its chance to notice and leave by
    // itself.
    com1.dcd = com2.dcd = false;
    return;
  }
  if (++afterHangUp_ < kAfterHangUp) return;
  if (!local && remote_) {
    finding("the door runs on long after the caller hung up",
            "waits: " + std::to_string(idlePoints) + ", last sent: " + com1.tail + com2.tail);
  }
  // Unwinds out of the door's code, since a return would only let its loop wait again.
  throw pc::ProgramEnd{};
}

}  // namespace yxfuzz

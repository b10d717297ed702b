/*
 * Translates DOS names into host paths, keeps a table of files opened for reading and prints a
 * DIR-style listing. A name goes through resolve, which picks a drive and starting directory, then
 * resolveBelow, which matches it component by component against the host's directories. Opening,
 * changing directory and listing all start from that result, while dosName goes the other way.
 * Drive state is a root, optional further directories and a current directory per letter, the last
 * kept relative to the root in host spelling. Drives need mapping before adoptHostDirectory, since
 * mapping a drive again clears its current directory.
 */
#include "pc/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "pc/ascii.h"
#include "pc/errors.h"

namespace pc {

namespace {

// Whether host path `path` is `root` itself or below it.
bool isUnder(const std::string& path, const std::string& root) {
  // The slash added to the root keeps siblings apart: with root /srv/bbs, /srv/bbs/x is under it
  // and /srv/bbs2 is not. Root "/" needs its own case, as adding a slash would give "//".
  return path == root || root == "/" || path.rfind(root + "/", 0) == 0;
}

// What of `path` stands below `root` (which it is under), without a leading slash.
std::string belowRoot(const std::string& path, const std::string& root) {
  // With root /srv/bbs, /srv/bbs/files is cut to "/files" and then to "files"; the root itself
  // gives an empty string.
  std::string rest = path.substr(root == "/" ? 1 : root.size());
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return rest;
}

constexpr size_t kMaxComponent = 255;
// PATH_MAX counts the terminating null, so the longest usable string is one shorter.
constexpr size_t kMaxPath = PATH_MAX - 1;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Empty pieces are dropped, so "A\\B/" gives A and B. A trailing separator leaves no trace here,
// which is why resolveBelow looks for it itself.
std::vector<std::string> splitComponents(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (isSeparator(c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool equalNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii::lower(a[i]) != ascii::lower(b[i])) return false;
  return true;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

bool exists(const std::string& p, struct stat* st = nullptr) {
  struct stat s;
  if (::stat(p.c_str(), &s) != 0) return false;
  if (st) *st = s;
  return true;
}

// The entry of `dir` that `name` stands for: the exact spelling when it
// exists, else the first entry equal without regard to case.
std::optional<std::string> findEntry(const std::string& dir, const std::string& name) {
  // An exact hit saves reading the directory and wins over other spellings.
  if (exists(join(dir, name))) return name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Among several spellings the lowest in byte order is taken, so the answer does not hang on
    // the order readdir gives: DOOR.SYS comes before Door.sys.
    if (equalNoCase(n, name) && (!best || n < *best)) best = n;
  }
  ::closedir(d);
  return best;
}

int errnoToFailure(int e) {
  switch (e) {
    case ENOENT: return err::kFileNotFound;
    case ENOTDIR: return err::kPathNotFound;
    case EACCES:
    case EPERM: return err::kPermissionDenied;
    case ENAMETOOLONG: return err::kBadFileName;
    case EISDIR: return err::kPathFileAccess;
    default: return err::kPathFileAccess;
  }
}

}  // namespace

// C: is the host's root from the start, matching the initial current_, so the current drive is
// mapped even before mapDrive is called.
Dos::Dos() { roots_[2] = "/"; }

bool Dos::mapDrive(char letter, const std::string& hostDirs, std::string* why) {
  letter = ascii::upper(letter);
  if (letter < 'A' || letter > 'Z') {
    if (why) *why = "drive letter must be A to Z";
    return false;
  }
  // DIR, or a search list DIR1:DIR2:...; directories missing from a list
  // are passed over, but one of them must be there.
  std::vector<std::string> found;
  std::string missing;
  size_t start = 0;
  for (;;) {
    size_t colon = hostDirs.find(':', start);
    std::string dir = hostDirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    char real[PATH_MAX];
    struct stat st;
    // realpath gives an absolute path without links, doubled slashes or a trailing slash, the form
    // isUnder and belowRoot compare against. An empty piece of the list counts as missing.
    if (!dir.empty() && ::realpath(dir.c_str(), real) && ::stat(real, &st) == 0 && S_ISDIR(st.st_mode)) {
      found.push_back(real);
    } else {
      missing += (missing.empty() ? "" : ", ") + dir;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (found.empty()) {
    if (why) *why = "no such directory: " + missing;
    return false;
  }
  // Nothing is stored until the whole list has been checked, so a failed call leaves the drive as
  // it was.
  roots_[letter - 'A'] = found.front();
  searchList_[letter - 'A'].assign(found.begin() + 1, found.end());
  // The old directory was relative to the old root and need not exist below the new one.
  cwd_[letter - 'A'].clear();
  return true;
}

void Dos::adoptHostDirectory() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return;
  std::string here = buf;
  int bestDrive = -1;
  size_t bestLen = 0;
  for (int d = 0; d < 26; ++d) {
    const std::string& r = roots_[d];
    if (r.empty()) continue;
    // The longest root wins: with C: at / and D: at /srv/bbs, a start in /srv/bbs/files selects D:
    // with "files" as its directory. On equal roots the lower letter stays.
    if (isUnder(here, r) && (bestDrive < 0 || r.size() > bestLen)) {
      bestDrive = d;
      bestLen = r.size();
    }
  }
  if (bestDrive < 0) {  // not under any drive: the next free letter from D: is mapped to it
    for (int d = 3; d < 26; ++d) {
      if (roots_[d].empty()) {
        roots_[d] = here;
        bestDrive = d;
        break;
      }
    }
    // All letters from D: up are taken: the current drive and its directory stay unchanged.
    if (bestDrive < 0) return;
  }
  current_ = bestDrive;
  cwd_[bestDrive] = belowRoot(here, roots_[bestDrive]);
}

HostPath Dos::resolve(const std::string& name) const {
  // A null inside the name would end the path early once it is handed to the host as a C string.
  if (name.empty() || name.find('\0') != std::string::npos) return {"", err::kBadFileName};
  if (name.find_first_of("*?") != std::string::npos) return {"", err::kBadFileName};
  if (name.size() > kMaxPath) return {"", err::kBadFileName};

  std::vector<std::string> base;  // components below the root
  std::string rest = name;
  // Only a leading '/' marks a host path, taken from the host's root whatever the drives are.
  // After a drive letter '/' is a plain separator, so C:/X is on drive C:.
  if (name[0] == '/') return resolveBelow("/", base, rest);
  int drive = current_;
  if (name.size() >= 2 && name[1] == ':') {
    char l = ascii::upper(name[0]);
    if (l < 'A' || l > 'Z') return {"", err::kBadFileName};
    drive = l - 'A';
    rest = name.substr(2);
  }
  if (roots_[drive].empty()) return {"", err::kPathNotFound};
  // C:X starts from that drive's own current directory, C:\X from its root.
  if (rest.empty() || !isSeparator(rest[0])) base = splitComponents(cwd_[drive]);
  HostPath first = resolveBelow(roots_[drive], base, rest);
  // A search list: the first directory that holds the name wins; a name
  // held by none is made in the first.
  if (searchList_[drive].empty() || (!first.error && exists(first.path))) return first;
  // With D: mapped to /a:/b, D:X becomes /b/X if only /b holds X, and /a/X if neither does. The
  // current directory is applied below each root in turn.
  for (const std::string& root : searchList_[drive]) {
    HostPath other = resolveBelow(root, base, rest);
    if (!other.error && exists(other.path)) return other;
  }
  return first;
}

// Walks the name one component at a time, replacing each with the spelling found on the host.
// `resolved` works as a stack: names push, ".." pops. Every component but the last must be an
// existing directory.
HostPath Dos::resolveBelow(const std::string& root, const std::vector<std::string>& base,
                           const std::string& rest) const {
  std::vector<std::string> parts = splitComponents(rest);
  bool trailingSeparator = !rest.empty() && isSeparator(rest.back());
  std::vector<std::string> resolved = base;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p == ".") continue;
    if (p == "..") {
      if (!resolved.empty()) resolved.pop_back();  // never above the drive's root
      continue;
    }
    if (p.size() > kMaxComponent) return {"", err::kBadFileName};
    std::string dir = root;
    for (const auto& c : resolved) dir = join(dir, c);
    // A trailing separator means no component counts as last, so "NEW\" fails where "NEW" would
    // resolve to a name that can be created.
    bool last = i + 1 == parts.size() && !trailingSeparator;
    auto found = findEntry(dir, p);
    if (found) {
      resolved.push_back(*found);
    } else if (last) {
      resolved.push_back(p);  // does not exist yet: keeps its spelling
    } else {
      return {"", err::kPathNotFound};
    }
    if (!last) {
      struct stat st;
      std::string full = root;
      for (const auto& c : resolved) full = join(full, c);
      // Catches a file used as a directory: in FILE.TXT\X the first part exists but cannot hold
      // anything.
      if (!exists(full, &st) || !S_ISDIR(st.st_mode)) return {"", err::kPathNotFound};
    }
  }
  std::string full = root;
  for (const auto& c : resolved) full = join(full, c);
  // The check in resolve covered only the name as given; the root and current directory have been
  // added since.
  if (full.size() > kMaxPath) return {"", err::kBadFileName};
  return {full, 0};
}

bool Dos::selectDrive(int drive) {
  if (drive < 0 || drive >= 26 || roots_[drive].empty()) return false;
  current_ = drive;
  return true;
}

std::optional<std::string> Dos::currentDirectory(int drive) const {
  if (drive < 0 || drive >= 26 || roots_[drive].empty()) return std::nullopt;
  // cwd_ holds host separators, so they are turned into backslashes here. A drive at its root
  // gives an empty string, which differs from nullopt for an unmapped one.
  std::string s = cwd_[drive];
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Each failure is reported as kPathNotFound, whatever resolve found. The current drive is never
// switched, only the directory of the drive concerned.
int Dos::changeDirectory(const std::string& name) {
  if (name.empty()) return err::kPathNotFound;
  HostPath hp = resolve(name);
  if (hp.error) return err::kPathNotFound;
  struct stat st;
  // Needed although resolve succeeded, because it also accepts a last component that does not
  // exist.
  if (!exists(hp.path, &st) || !S_ISDIR(st.st_mode)) return err::kPathNotFound;
  // The drive whose tree holds the directory; a change on another drive
  // sets that drive's directory, as DOS does.
  int drive = current_;
  if (name.size() >= 2 && name[1] == ':') {
    char l = ascii::upper(name[0]);
    // resolve has already refused anything but a letter here, so the index stays within 0 to 25.
    drive = l - 'A';
  } else if (name[0] == '/') {
    auto dn = dosName(hp.path);
    if (!dn) return err::kPathNotFound;
    drive = (*dn)[0] - 'A';
  }
  const std::string& r = roots_[drive];
  // cwd_ is relative to the drive's first directory, so a directory found only through a further
  // one of the search list is refused.
  if (!isUnder(hp.path, r)) return err::kPathNotFound;
  cwd_[drive] = belowRoot(hp.path, r);
  return 0;
}

std::string Dos::hostCurrentDirectory() const {
  // The root is never empty here: current_ is only set to mapped drives, and mapDrive replaces a
  // root but does not unmap it.
  std::string p = roots_[current_];
  if (!cwd_[current_].empty()) p = join(p, cwd_[current_]);
  return p;
}

std::optional<std::string> Dos::dosName(const std::string& hostPath) const {
  int best = -1;
  size_t len = 0;
  std::string bestRoot;
  for (int d = 0; d < 26; ++d) {
    if (roots_[d].empty()) continue;
    // Further directories count too, so a file found through the search list still gets a name on
    // its drive.
    std::vector<std::string> dirs{roots_[d]};
    dirs.insert(dirs.end(), searchList_[d].begin(), searchList_[d].end());
    for (const std::string& r : dirs) {
      // The most specific directory wins, and on equal length the lowest letter, since only a
      // longer one replaces it. With D: at /srv/bbs, /srv/bbs/x/y becomes D:\x\y.
      if (isUnder(hostPath, r) && (best < 0 || r.size() > len)) {
        best = d;
        len = r.size();
        bestRoot = r;
      }
    }
  }
  if (best < 0) return std::nullopt;
  std::string rest = belowRoot(hostPath, bestRoot);
  std::replace(rest.begin(), rest.end(), '/', '\\');
  return std::string(1, char('A' + best)) + ":\\" + rest;
}

int Dos::open(const std::string& name, Share share, int* error) {
  HostPath hp = resolve(name);
  int h = openResolved(hp, name, error);
  // Failed opens are reported as well. *error is read only on failure, because openResolved leaves
  // it untouched on success. The share mode goes to the observer alone and does not affect the
  // open.
  if (observer) observer->fileOpened(name, hp.path, share, h < 0 ? *error : 0);
  return h;
}

int Dos::openResolved(const HostPath& hp, const std::string& name, int* error) {
  // A name without a separator reports a missing file instead of a missing path: with E: unmapped,
  // E:X gives kFileNotFound and E:\X gives kPathNotFound.
  if (hp.error) {
    *error = hp.error == err::kPathNotFound && name.find_first_of("\\/") == std::string::npos ? err::kFileNotFound
                                                                                              : hp.error;
    return -1;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; both kinds are turned away just below.
  int fd = ::open(hp.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = errnoToFailure(errno);
    return -1;
  }
  struct stat st;
  // Asks about the descriptor, not the path, so the answer concerns the very file that was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // directories and devices are no files
    ::close(fd);
    *error = err::kPathFileAccess;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The lowest free handle, as DOS gives them: a handle travels in a 16-bit
  // register (AX from the open, BX to the close), so numbers that only grew
  // would pass 65535 in a long call and come back cut short, and the close
  // would miss its file (or close another's).
  int h = kFirstHandle;
  // The map is sorted, so the first gap ends the walk: with 5, 6 and 8 open, h stops at 7.
  for (auto it = handles_.begin(); it != handles_.end() && it->first == h; ++it) ++h;
  if (h > kLastHandle) {
    ::close(fd);
    *error = err::kPathFileAccess;  // as the host's own "too many open files"
    return -1;
  }
  handles_[h].fd = fd;
  return h;
}

void Dos::close(int handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  ::close(it->second.fd);
  // Erasing the entry also frees its Reader and ReadAhead, so pointers obtained from reader() or
  // readAhead() end here. A reused number starts with fresh buffers.
  handles_.erase(it);
}

void Dos::closeAll() {
  for (auto& [h, handle] : handles_) ::close(handle.fd);
  handles_.clear();
}

int Dos::fd(int handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? -1 : it->second.fd;
}

Dos::Reader* Dos::reader(int handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  // Made on first use, so a handle that is never read this way costs no buffer. The same object
  // comes back until the handle is closed.
  if (!it->second.reader) it->second.reader = std::make_unique<Reader>();
  return it->second.reader.get();
}

Dos::ReadAhead::Block::~Block() {
  if (bytes) ::munmap(bytes, kSize);
}

// May be called before each use, as an existing mapping is kept. On failure bytes stays null, so a
// later call tries again.
bool Dos::ReadAhead::Block::map() {
  if (bytes) return true;
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  bytes = static_cast<uint8_t*>(p);
  return true;
}

Dos::ReadAhead* Dos::readAhead(int handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  if (!it->second.readAhead) it->second.readAhead = std::make_unique<ReadAhead>();
  return it->second.readAhead.get();
}

// --- DIR ---------------------------------------------------------------------

namespace {

std::string upper(std::string s) { return ascii::upper(std::move(s)); }

// Widens only, never cuts: a longer string comes back whole and pushes its column out. `right`
// puts the spaces in front.
std::string pad(std::string s, size_t n, bool right = false) {
  if (s.size() >= n) return s;
  return right ? std::string(n - s.size(), ' ') + s : s + std::string(n - s.size(), ' ');
}

std::string withCommas(unsigned long long v) {
  std::string d = std::to_string(v), out;
  int n = 0;
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    // Digits are taken from the end, with a comma before each further group of three: 1234567
    // becomes 1,234,567. Testing n first avoids a comma after the last digit.
    if (n && n % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++n;
  }
  return out;
}

}  // namespace

std::string dirListing(const Dos& dos, const std::string& dosDirectory, int* error) {
  *error = 0;
  // An empty name lists the current directory. Wildcards are refused by resolve, so only a whole
  // directory can be listed.
  HostPath hp = dos.resolve(dosDirectory.empty() ? "." : dosDirectory);
  struct stat st;
  if (hp.error || ::stat(hp.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = err::kPathNotFound;
    return "File not found\r\n";
  }
  DIR* d = ::opendir(hp.path.c_str());
  if (!d) {
    *error = err::kPathNotFound;
    return "File not found\r\n";
  }
  struct Entry {
    std::string name;
    struct stat st;
  };
  std::vector<Entry> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n[0] == '.') continue;
    struct stat es;
    // An entry that cannot be examined, such as a link to nothing, is left out and the listing
    // goes on.
    if (::stat(join(hp.path, n).c_str(), &es) != 0) continue;
    entries.push_back({n, es});
  }
  ::closedir(d);
  // readdir gives no useful order; comparing in upper case matches the names as printed.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return upper(a.name) < upper(b.name); });

  std::string dn = dos.dosName(hp.path).value_or(hp.path);
  std::string out = "\r\n Volume in drive " + std::string(1, dn[0]) + " has no label\r\n";
  out += " Directory of " + upper(dn) + "\r\n\r\n";
  unsigned long long total = 0;
  int files = 0, dirs = 0;
  for (const Entry& e : entries) {
    std::string base = e.name, ext;
    size_t dot = e.name.rfind('.');
    // The last dot splits the name: a.tar.gz has base "a.tar" and extension "gz".
    if (dot != std::string::npos && dot > 0) {
      base = e.name.substr(0, dot);
      ext = e.name.substr(dot + 1);
    }
    // Names are simply cut to 8 and 3 characters, so longfilename.text shows as LONGFILE TEX and
    // two long names can look alike.
    base = upper(base).substr(0, 8);
    ext = upper(ext).substr(0, 3);
    struct tm tmv;
    time_t mt = e.st.st_mtime;
    localtime_r(&mt, &tmv);
    char when[32];
    // Hours 0 and 12 both show as 12, and 13 as 1; the letter after the minutes tells them apart.
    int hour = tmv.tm_hour % 12 == 0 ? 12 : tmv.tm_hour % 12;
    std::snprintf(when, sizeof when, "%02d-%02d-%02d %2d:%02d%c", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_year % 100, hour,
                  tmv.tm_min, tmv.tm_hour < 12 ? 'a' : 'p');
    std::string size;
    if (S_ISDIR(e.st.st_mode)) {
      // Padded to nine characters like a file size, so the marker starts at the left edge of the
      // size column.
      size = "<DIR>    ";
      ++dirs;
    } else {
      size = pad(withCommas((unsigned long long)e.st.st_size), 9, true);
      total += (unsigned long long)e.st.st_size;
      ++files;
    }
    out += pad(base, 8) + " " + pad(ext, 3) + " " + pad(size, 13, true) + " " + when + "\r\n";
  }
  // The byte total covers files only; directories are counted on their own line.
  out += pad(std::to_string(files), 9, true) + " file(s) " + pad(withCommas(total), 14, true) + " bytes\r\n";
  out += pad(std::to_string(dirs), 9, true) + " dir(s)\r\n";
  return out;
}

}  // namespace pc

/*
 * Replaces the C library's path-taking open, stat, access and opendir calls for the whole process,
 * and aborts it when one names a path outside the allowed directories. The wrappers find the real
 * function once, hand the path to check(), then forward their arguments. check() makes the path
 * absolute and asks allowed(), which compares cleaned text with the list that allow() fills. Fill
 * that list before up(), or the first fenced call aborts.
 */
#include "fuzz/fs_guard.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace yxfuzz::fence {

namespace {

// Built on first use, so allow() works even from another file's static initialiser.
std::vector<std::string>& roots() {
  static std::vector<std::string> r;
  return r;
}
// Constant-initialised, so file calls made before static constructors run pass unfenced.
bool g_up = false;

// `.` and `..` taken out, repeated slashes joined.
std::string normal(const std::string& absolute) {
  // `/a/b/../c//d/.` becomes `/a/c/d`. Only `/` itself ends in a slash, and allowed() relies on
  // that.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string c = absolute.substr(i, j - i);
    if (c == "..") {
      // `..` at the root stays there, as it does for the kernel: `/../etc` is `/etc`.
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string absoluteFrom(int dirfd, const char* path) {
  if (path[0] == '/') return path;
  std::string base;
  if (dirfd == AT_FDCWD) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return "";
    base = buf;
  } else {
    char link[64], buf[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return "";
    base.assign(buf, size_t(n));
  }
  return base + "/" + path;
}

// The call goes ahead, or the process ends with the finding.
void check(const char* call, int dirfd, const char* path) {
  if (!g_up || !path) return;
  std::string abs = absoluteFrom(dirfd, path);
  // An empty abs means the starting directory could not be named, which counts as outside.
  if (!abs.empty() && allowed(abs)) return;
  g_up = false;  // the report and the crash file are not fenced
  std::fprintf(stderr, "\n==FINDING== a DOS name reached a host path outside the mapped drives\n%s(\"%s\")\n", call,
               path);
  for (const auto& r : roots()) std::fprintf(stderr, "  drive directory: %s\n", r.c_str());
  std::fflush(stderr);
  std::abort();
}

template <typename F>
F real(const char* name) {
  // RTLD_NEXT skips this program's own definition; without it the wrapper would find and call
  // itself.
  void* p = dlsym(RTLD_NEXT, name);
  if (!p) {
    std::fprintf(stderr, "fs_guard: %s not found\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(p);
}

mode_t modeArgument(int flags, va_list ap) {
  // A mode argument is read only with these flags. O_TMPFILE contains the O_DIRECTORY bit, so all
  // its bits are compared; a nonzero test would take O_DIRECTORY alone for it.
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
}

}  // namespace

void allow(const std::string& directory) { roots().push_back(normal(directory)); }
void up() { g_up = true; }
void down() { g_up = false; }

bool allowed(const std::string& path) {
  std::string p = path[0] == '/' ? normal(path) : normal(absoluteFrom(AT_FDCWD, path.c_str()));
  for (const auto& r : roots()) {
    // The slash test keeps siblings out: with `/tmp/c` allowed, `/tmp/c/x` passes and `/tmp/cd`
    // does not.
    if (p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/')) return true;
  }
  return false;
}

}  // namespace yxfuzz::fence

using yxfuzz::fence::check;
using yxfuzz::fence::modeArgument;
using yxfuzz::fence::real;

extern "C" {

int open(const char* path, int flags, ...) {
  static auto f = real<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  // Checked before the real call, so O_CREAT or O_TRUNC changes nothing outside.
  check("open", AT_FDCWD, path);
  return f(path, flags, mode);
}

// Code built with 64-bit file offsets calls the names ending in 64, so these need wrappers of
// their own.
int open64(const char* path, int flags, ...) {
  static auto f = real<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  check("open64", AT_FDCWD, path);
  return f(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  static auto f = real<int (*)(int, const char*, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  check("openat", dirfd, path);
  return f(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  static auto f = real<int (*)(int, const char*, int, ...)>("openat64");
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArgument(flags, ap);
  va_end(ap);
  check("openat64", dirfd, path);
  return f(dirfd, path, flags, mode);
}

// glibc's fortified headers turn a two-argument open() whose flags are unknown at compile time
// into this call. It carries no mode.
int __open_2(const char* path, int flags) {
  static auto f = real<int (*)(const char*, int)>("__open_2");
  check("__open_2", AT_FDCWD, path);
  return f(path, flags);
}

int __open64_2(const char* path, int flags) {
  static auto f = real<int (*)(const char*, int)>("__open64_2");
  check("__open64_2", AT_FDCWD, path);
  return f(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags) {
  static auto f = real<int (*)(int, const char*, int)>("__openat_2");
  check("__openat_2", dirfd, path);
  return f(dirfd, path, flags);
}

int creat(const char* path, mode_t mode) {
  static auto f = real<int (*)(const char*, mode_t)>("creat");
  check("creat", AT_FDCWD, path);
  return f(path, mode);
}

// The C library opens the file internally, without passing through the open() above, so fopen is
// fenced by itself.
FILE* fopen(const char* path, const char* how) {
  static auto f = real<FILE* (*)(const char*, const char*)>("fopen");
  check("fopen", AT_FDCWD, path);
  return f(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  static auto f = real<FILE* (*)(const char*, const char*)>("fopen64");
  check("fopen64", AT_FDCWD, path);
  return f(path, how);
}

int stat(const char* path, struct stat* st) {
  static auto f = real<int (*)(const char*, struct stat*)>("stat");
  check("stat", AT_FDCWD, path);
  return f(path, st);
}

int stat64(const char* path, struct stat64* st) {
  static auto f = real<int (*)(const char*, struct stat64*)>("stat64");
  check("stat64", AT_FDCWD, path);
  return f(path, st);
}

int lstat(const char* path, struct stat* st) {
  static auto f = real<int (*)(const char*, struct stat*)>("lstat");
  check("lstat", AT_FDCWD, path);
  return f(path, st);
}

int lstat64(const char* path, struct stat64* st) {
  static auto f = real<int (*)(const char*, struct stat64*)>("lstat64");
  check("lstat64", AT_FDCWD, path);
  return f(path, st);
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  static auto f = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  // With AT_EMPTY_PATH an empty path means the descriptor itself, so there is no name to judge. An
  // empty path without the flag is still checked.
  if (!(flags & AT_EMPTY_PATH) || path[0] != '\0') check("fstatat", dirfd, path);
  return f(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  static auto f = real<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  if (!(flags & AT_EMPTY_PATH) || path[0] != '\0') check("fstatat64", dirfd, path);
  return f(dirfd, path, st, flags);
}

int access(const char* path, int how) {
  static auto f = real<int (*)(const char*, int)>("access");
  check("access", AT_FDCWD, path);
  return f(path, how);
}

DIR* opendir(const char* path) {
  static auto f = real<DIR* (*)(const char*)>("opendir");
  check("opendir", AT_FDCWD, path);
  return f(path);
}

}  // extern "C"

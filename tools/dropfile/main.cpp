// yarvex-dropfile: writes the DOOR.SYS the door reads (and ZELBBS.CNF, when
// asked) from a board's DOOR.SYS or DOOR32.SYS, then prints the door's line
// form, or runs the door's command with it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "dropfile.h"
#include "host/cli_words.h"
#include "pc/cp437.h"
#include "yx_build_id.h"

using namespace dropfile;

namespace {

// Blocks (or unblocks) SIGHUP, SIGTERM and SIGINT; a blocked one waits.
void holdSignals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// One message on standard error, its control characters made visible: a
// caller's name from a drop file may hold escape sequences.
void say(const std::string& message) {
  const std::string line = "yarvex-dropfile: " + pc::visibleText(message) + "\n";
  std::fputs(line.c_str(), stderr);
}

struct Settings {
  std::string doorSys, door32, from, nodeDir, line;
  bool telnet = false, zelbbs = false;
  std::string sysop, users = "C:\\USERS", extra;
  bool sysopGiven = false, usersGiven = false, extraGiven = false;
  int pageLength = 23;
  bool pageLengthGiven = false;
  int node = 0;  // --node, 0 when not given
  std::string name = "real";
  std::vector<std::string> command;  // what follows "--"
  bool wrapping = false;
};

// What the command gives for --comN: `--comN FORM` or `--comN=FORM`.
std::optional<std::string> commandLine(const std::vector<std::string>& command, int port) {
  const std::string flag = "--com" + std::to_string(port);
  for (size_t i = 1; i < command.size(); ++i) {
    if (command[i] == flag && i + 1 < command.size()) return command[i + 1];
    if (command[i].rfind(flag + "=", 0) == 0) return command[i].substr(flag.size() + 1);
  }
  return std::nullopt;
}

// The program execvp would run, checked before anything is written.
void checkRunnable(const std::string& program) {
  auto runnable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    struct stat st;
    const std::string what = "the command after --, " + program + ": cannot run it: ";
    if (::stat(program.c_str(), &st) != 0) throw Failure(what + reason(errno));
    if (!S_ISREG(st.st_mode)) throw Failure(what + "not a program file");
    if (::access(program.c_str(), X_OK) != 0) throw Failure(what + reason(errno));
    return;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (runnable((dir.empty() ? "." : dir) + "/" + program)) return;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw Failure("the command after --, " + program + ": cannot run it: not found in PATH");
}

// The node directory: there, and a directory.
void checkDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    throw Failure("--node-dir " + dir + ": " + (errno == ENOENT ? "no such directory" : reason(errno)));
  if (!S_ISDIR(st.st_mode)) throw Failure("--node-dir " + dir + ": not a directory");
}

// The line form for the handle DOOR32.SYS gives.
std::string handleForm(const Call& d, const Settings& s, const std::string& label) {
  const std::string n = std::to_string(d.handle);
  if (d.commType == 2) return (s.telnet ? "fd:" : "fd-raw:") + n;
  if (d.handle <= INT_MAX && ::isatty(int(d.handle))) {
    char target[PATH_MAX];
    ssize_t len = ::readlink(("/proc/self/fd/" + n).c_str(), target, sizeof target - 1);
    if (len > 0 && target[0] == '/') return "tty:" + std::string(target, size_t(len));
  }
  throw Failure(label + ": a serial call on handle " + n +
                ", which is no terminal open here: give the line with --line tty:DEVICE");
}

bool openDescriptor(long long handle) { return handle <= INT_MAX && ::fcntl(int(handle), F_GETFD) != -1; }

// Writes every file under a temporary name in `dir`, then renames each to
// its name, in order: a reader sees the old file or the new one, never a
// part. When one cannot be put in place, those already renamed are put back
// as they were (the old file, or none): a refusal leaves the directory as
// it found it.
void writeFiles(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string where = "--node-dir " + dir + ": ";
  std::vector<std::string> temps, keeps;  // new files, and links to the old ones they replace ("" for none)
  auto cleanUp = [&] {
    for (const std::string& t : temps) ::unlink(t.c_str());
    for (const std::string& k : keeps)
      if (!k.empty()) ::unlink(k.c_str());
  };
  auto fail = [&](const std::string& what, int e) {
    cleanUp();
    throw Failure(where + what + ": " + reason(e));
  };
  for (const auto& [name, bytes] : files) {
    std::string temp = dir + "/.yarvex-dropfile.XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) fail("cannot write " + name, errno);
    temps.push_back(temp);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        fail("cannot write " + name, e);
      }
      done += size_t(n);
    }
    if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      fail("cannot write " + name, e);
    }
    if (::close(fd) != 0) fail("cannot write " + name, errno);
  }
  // A second name for each file about to be replaced, to put it back.
  for (const auto& file : files) {
    const std::string target = dir + "/" + file.first;
    std::string keep = dir + "/.yarvex-dropfile.XXXXXX";
    int fd = ::mkstemp(keep.data());
    if (fd < 0) fail("cannot write " + file.first, errno);
    ::close(fd);
    ::unlink(keep.c_str());
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 ? errno == ENOENT : S_ISDIR(st.st_mode)) {
      keeps.emplace_back();  // no file of that name to put back (a directory there refuses the rename)
    } else if (::link(target.c_str(), keep.c_str()) == 0) {
      keeps.push_back(keep);
    } else {
      fail("cannot write " + file.first, errno);
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string target = dir + "/" + files[i].first;
    if (::rename(temps[i].c_str(), target.c_str()) == 0) continue;
    int e = errno;
    for (size_t j = 0; j < i; ++j) {  // put back what was replaced
      const std::string earlier = dir + "/" + files[j].first;
      if (keeps[j].empty()) {
        ::unlink(earlier.c_str());
      } else if (::rename(keeps[j].c_str(), earlier.c_str()) == 0) {
        keeps[j].clear();
      }
      temps[j].clear();
    }
    temps.erase(std::remove(temps.begin(), temps.end(), std::string()), temps.end());
    fail("cannot put " + files[i].first + " in place", e);
  }
  for (const std::string& k : keeps)
    if (!k.empty()) ::unlink(k.c_str());
}

// The board's drop file read, and the DOOR.SYS made from it: `file` names
// it in messages, `sysop` (CP437) is --sysop's or becomes the file's.
Reading readBoardFile(const Settings& s, const std::string& users, std::string& sysop, std::string& file) {
  // The format: --doorsys and --door32 say it, --from's file name tells it.
  const Format* format = nullptr;
  std::string path;
  if (!s.from.empty()) {
    path = s.from;
    file = "--from " + path;
    format = formatNamed(path);
    if (format == nullptr)
      throw Failure(file + ": no drop file the adapter knows by that name (" + formatList() +
                    ", in any case; give --doorsys or --door32 for another name)");
  } else {
    const bool door32 = !s.door32.empty();
    path = door32 ? s.door32 : s.doorSys;
    file = (door32 ? "--door32 " : "--doorsys ") + path;
    format = &formats()[door32 ? 1 : 0];
  }
  const bool isDoorSys = format == &formats()[0];
  // Without ZELBBS.CNF to write, what only goes there would be lost.
  if (!s.zelbbs) {
    auto only = [](const char* option) {
      throw Failure(std::string(option) + " is written to ZELBBS.CNF only: give --zelbbs to write one");
    };
    if (s.extraGiven) only("--extra");
    if (isDoorSys && s.sysopGiven) only("--sysop");
    if (isDoorSys && s.usersGiven) only("--users");
  }
  if (s.node != 0 && format->tellsNode)
    throw Failure("--node " + std::to_string(s.node) + ": " + file + " says the node itself (" + format->name + ")");
  const std::string bytes = readDropFile(path, file);
  checkDirectory(s.nodeDir);

  Reading reading = format->read(file, path.substr(path.rfind('/') + 1), bytes);
  if (!s.sysopGiven) sysop = reading.sysop.substr(0, door::zelbbs::kSysopWidth);
  if (sysop.empty() && !s.sysopGiven) sysop = "Sysop";
  if (reading.fromCall) {
    Choices c;
    c.sysop = sysop;
    c.users = users;
    c.pageLength = s.pageLength;
    c.pageLengthGiven = s.pageLengthGiven;
    c.alias = s.name == "alias";
    c.node = s.node;
    std::time_t t = std::time(nullptr);
    ::localtime_r(&t, &c.now);
    reading.doorSys = doorSysFromCall(reading.call, file, c);
  }
  return reading;
}

int run(const Settings& s) {
  // The values from the command line, in the code page the door reads.
  const std::string users = toCp437(s.users, "--users");
  const std::string extra = toCp437(s.extra, "--extra");
  std::string sysop = s.sysopGiven ? toCp437(s.sysop, "--sysop") : "";
  auto checkWidth = [](const std::string& cp437, const std::string& given, size_t width, const char* option) {
    if (cp437.size() > width)
      throw Failure(std::string(option) + " '" + given + "' is longer than " + std::to_string(width) + " characters");
  };
  checkWidth(users, s.users, door::zelbbs::kUsersWidth, "--users");
  checkWidth(extra, s.extra, door::zelbbs::kExtraWidth, "--extra");
  checkWidth(sysop, s.sysop, door::zelbbs::kSysopWidth, "--sysop");
  if (!s.line.empty()) lineKind(s.line, "--line");

  std::string file;
  Reading reading = readBoardFile(s, users, sysop, file);
  DoorSys& doorSys = reading.doorSys;
  const Call& call = reading.call;
  const bool fromDoor32 = reading.fromCall && call.hasHandle;
  const Call& d32 = call;

  // The line the door runs the call on: the command's own --comN, else
  // --line, else (DOOR32.SYS) the handle.
  std::string form, formFrom;
  bool known = false, insert = false, fromHandle = false;
  LineKind kind = LineKind::Socket;
  if (doorSys.port != 0) {
    if (auto given = s.wrapping ? commandLine(s.command, doorSys.port) : std::nullopt) {
      form = *given;
      formFrom = "the command's --com" + std::to_string(doorSys.port);
    } else if (!s.line.empty()) {
      form = s.line;
      formFrom = "--line";
      insert = s.wrapping;
    } else if (fromDoor32) {
      form = handleForm(d32, s, file);
      formFrom = file + ": the line";
      fromHandle = true;
      insert = s.wrapping;
    }
    known = !form.empty();
    if (known) kind = lineKind(form, formFrom);
  }
  fitRates(doorSys, known, kind, form);

  const std::string port = "COM" + std::to_string(doorSys.port) + ":";
  if (s.wrapping) {
    if (doorSys.port != 0 && !known)
      throw Failure(file + ": the call is on " + port + " and the command has no --com" + std::to_string(doorSys.port) +
                    ": give the line with --line");
    if (fromHandle && d32.commType == 2 && !openDescriptor(d32.handle))
      throw Failure(file + ": line 2 (socket handle) " + std::to_string(d32.handle) + " is no open descriptor");
    checkRunnable(s.command[0]);
  }

  // ZELBBS.CNF before DOOR.SYS: a door started meanwhile finds no DOOR.SYS
  // of this call with another call's ZELBBS.CNF.
  std::vector<std::pair<std::string, std::string>> files;
  if (s.zelbbs) files.emplace_back("ZELBBS.CNF", zelbbsRecord(sysop, extra, users));
  files.emplace_back("DOOR.SYS", doorSysBytes(doorSys));
  writeFiles(s.nodeDir, files);
  for (const std::string& w : reading.warnings) say("warning: " + w);

  if (!s.wrapping) {
    if (known) std::printf("%s\n", form.c_str());
    std::fflush(stdout);
    holdSignals(false);  // a board's signal that came meanwhile ends the program now, the files in place
    return 0;
  }
  std::vector<std::string> argvText;
  argvText.push_back(s.command[0]);
  if (insert) {
    argvText.push_back("--com" + std::to_string(doorSys.port));
    argvText.push_back(form);
  }
  argvText.insert(argvText.end(), s.command.begin() + 1, s.command.end());
  std::vector<char*> args;
  args.reserve(argvText.size() + 1);
  for (std::string& a : argvText) args.push_back(a.data());
  args.push_back(nullptr);
  std::fflush(stdout);
  // The door takes the board's signals itself as soon as its handlers are
  // in place (one that came meanwhile waits for them); any other program is
  // given them as usual.
  std::string program = args[0];
  if (program.substr(program.rfind('/') + 1) != "yarvex") holdSignals(false);
  ::execvp(args[0], args.data());
  say("the command after --, " + std::string(args[0]) + ": cannot run it: " + reason(errno));
  return 127;
}

int runProgram(int argc, char** argv) {
  // What follows "--" is the door's command, not this program's to parse.
  int split = argc;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) {
      split = i;
      break;
    }
  Settings s;
  s.wrapping = split < argc;
  for (int i = split + 1; i < argc; ++i) s.command.emplace_back(argv[i]);

  CLI::App app{
      "Reads the drop file a board wrote for a call (DOOR.SYS at any rate, DOOR32.SYS, DORINFOx.DEF, CHAIN.TXT, "
      "CALLINFO.BBS or SFDOORS.DAT) and writes into the node directory DIR the DOOR.SYS that yarvex(1) reads "
      "there, with --zelbbs also a ZELBBS.CNF. Then it prints the door's line form for the call, or, given a "
      "command after --, replaces itself with that command (the door's), with --com1 FORM put in when the command "
      "has none of its own.",
      "yarvex-dropfile"};
  app.formatter(std::make_shared<host::cli::Help>(
      std::vector<std::string>{"yarvex-dropfile (--from|--doorsys|--door32) FILE --node-dir DIR [OPTION]...",
                               "yarvex-dropfile (--from|--doorsys|--door32) FILE --node-dir DIR [OPTION]... -- "
                               "COMMAND [ARG]..."},
      "yarvex-dropfile"));
  const std::string version = std::string("yarvex-dropfile ") + YX_VERSION + " (" + YX_BUILT_FROM + ")";
  app.set_help_flag("-h,--help", "the options, and exit");
  app.set_version_flag("--version", version, "the version and the commit the program was built from, and exit");
  // The words of each option are its manual page's (yarvex-dropfile(1)),
  // shortened; the value names are the page's too (tests/e2e/test_help.py).
  auto* doorSysOption =
      app.add_option("--doorsys", s.doorSys, "the board's DOOR.SYS: 31 lines at least, with CR LF, LF or CR line ends")
          ->option_text("FILE");
  auto* door32Option = app.add_option("--door32", s.door32, "the board's DOOR32.SYS (11 lines)")->option_text("FILE");
  auto* fromOption = app.add_option("--from", s.from,
                                    "any of the formats, told by the file's name in any case: " + formatList() +
                                        "; one of --from, --doorsys and --door32 is needed")
                         ->option_text("FILE");
  doorSysOption->excludes(door32Option);
  fromOption->excludes(doorSysOption)->excludes(door32Option);
  app.add_option("--node", s.node,
                 "the node (1 to 32767) for a file that does not say it: CHAIN.TXT, DORINFOx.DEF (default the "
                 "file's, else 1)")
      ->check(host::cli::numberFrom(1, 32767))
      ->option_text("N");
  app.add_option("--node-dir", s.nodeDir, "where DOOR.SYS and ZELBBS.CNF are written; it must exist; required")
      ->required()
      ->option_text("DIR");
  app.add_option("--line", s.line,
                 "the line form the door runs the call on: one of the door's --com1 forms (tcp-listen:, "
                 "tcp-connect:, fd:N, each also -raw; stdio; tty:DEVICE[,nodcd][,nocts])")
      ->option_text("FORM");
  app.add_flag("--telnet", s.telnet, "DOOR32.SYS: the socket still speaks telnet, so fd:N rather than fd-raw:N");
  app.add_flag("--zelbbs", s.zelbbs,
               "also write a ZELBBS.CNF into the node directory (from --sysop, --users and --extra, which are "
               "refused without it)");
  app.add_option("--sysop", s.sysop, "the sysop's name, 16 characters at most (default: the drop file's, else Sysop)")
      ->option_text("NAME");
  app.add_option("--users", s.users,
                 "the directory of the board's user files, a DOS path of 26 characters at most (default C:\\USERS)")
      ->option_text("PATH");
  app.add_option("--extra", s.extra, "the further path ZELBBS.CNF keeps (stored only; default empty)")
      ->option_text("PATH");
  app.add_option("--page-length", s.pageLength,
                 "a file other than DOOR.SYS: the caller's page length, 0 to 32767, over what the file says, else "
                 "23; 0 never pauses")
      ->check(host::cli::numberFrom(0, 32767))
      ->option_text("N");
  app.add_option("--name", s.name,
                 "DOOR32.SYS and CHAIN.TXT: which of the caller's names the door shows (default real)")
      ->check(host::cli::oneOf({"real", "alias"}))
      ->option_text("real|alias");
  app.allow_extras(false);
  if (auto wrong = host::cli::wrongWord(app, split, argv, false)) {
    say(*wrong);
    return 2;
  }
  try {
    app.parse(split, argv);
    s.sysopGiven = app.count("--sysop") > 0;
    s.usersGiven = app.count("--users") > 0;
    s.extraGiven = app.count("--extra") > 0;
    s.pageLengthGiven = app.count("--page-length") > 0;
    if (s.doorSys.empty() && s.door32.empty() && s.from.empty())
      throw CLI::ValidationError("--doorsys, --door32 or --from is needed");
    if (s.wrapping && s.command.empty())
      throw CLI::ValidationError("nothing follows --: the door's command is missing");
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", version.c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    say(e.what());
    return 2;
  }
  try {
    return run(s);
  } catch (const Failure& f) {
    say(f.what());
    return 2;
  }
}

}  // namespace

namespace {

// The board's hang-up or stop is held from the program's first instruction
// that runs: an entry of .preinit_array runs before every constructor, the
// C++ library's and a sanitizer's run-time start-up (which take
// milliseconds) included. Before, a signal in those first moments ended
// the adapter by its default action, nothing written. The raw system call,
// because a sanitizer's wrapper of sigprocmask is not ready yet.
void holdFromTheStart(int, char**, char**) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&set, sig);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, _NSIG / 8);
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const kHoldFromTheStart)(int, char**,
                                                                                        char**) = holdFromTheStart;

#if defined(__x86_64__)
// Earlier still, on x86-64 the program's entry point (the link's -e, see
// CMakeLists.txt) blocks them in its first instructions and then goes on
// to the C library's _start, as if the kernel had started there: the
// stack as it was, %rdx (the dynamic loader's exit function) kept. In the
// static release build nothing of the program runs before it; what is left
// is the kernel's own exec, which only the board can cover (a blocked
// signal stays blocked across exec).
asm(R"(
  .text
  .globl yx_dropfile_entry
  .type yx_dropfile_entry, @function
yx_dropfile_entry:
  mov %rdx, %r12
  sub $8, %rsp
  movq $0x4003, (%rsp)
  mov $14, %eax
  xor %edi, %edi
  mov %rsp, %rsi
  xor %edx, %edx
  mov $8, %r10d
  syscall
  add $8, %rsp
  mov %r12, %rdx
  jmp _start
  .size yx_dropfile_entry, .-yx_dropfile_entry
)");
// 0x4003: SIGHUP (1), SIGINT (2) and SIGTERM (15); 14: rt_sigprocmask; 0: SIG_BLOCK.
static_assert(SIGHUP == 1 && SIGINT == 2 && SIGTERM == 15 && SYS_rt_sigprocmask == 14 && SIG_BLOCK == 0);
#endif

int main(int argc, char** argv) {
  // Held since the start (above) until both files are in place (or
  // neither) and the door has its handlers: a signal in the middle never
  // leaves half the files or a temporary one behind.
  holdSignals(true);
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& e) {  // out of memory, say: still one line and status 2
    say(e.what());
    return 2;
  }
}

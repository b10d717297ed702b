/*
 * Turns the command line into an Options value, or into an exit status when the program should
 * stop there. CLI11 stores most values straight into Options while it parses; the drives, the
 * console word, the ANSI flag and the tail go through locals and are converted afterwards. The
 * checks run in order (drives, lines, tail) and the first failure ends with status 2. Options is
 * filled along the way, so it may be partly set when the result is not -1.
 */
#include "host/options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "host/lines.h"
#include "yx_build_id.h"

namespace host {

namespace {

// The usage lines of --help: the door's, and the sysop's programs.
class Help : public CLI::Formatter {
 public:
  // Replaces the usage line alone; CLI11's own Formatter still lays out the rest of the help.
  std::string make_usage(const CLI::App*, std::string name) const override {
    return "Usage: " + name + " [OPTIONS] [CONFIG]\n       " + name + " --attach PATH\n       " + name +
           " --nodes DIR\n";
  }
};

// The door's version and the commit it was built from.
std::string versionText() { return std::string("yarvex ") + YX_VERSION + " (" + YX_BUILT_FROM + ")"; }

}  // namespace

int parseOptions(int argc, char** argv, Options& options) {
  CLI::App app{"Yarvex, a bulletin-board door.", "yarvex"};
  app.formatter(std::make_shared<Help>());
  app.set_version_flag("--version", versionText());
  std::string drive;
  std::vector<std::string> drives;
  std::string console = "auto";
  bool noAnsi = false;
  std::vector<std::string> tail;
  app.add_option("--com1", options.com[0], "line on COM1: " + lineFormHelp());
  app.add_option("--com2", options.com[1], "line on COM2 (same forms)");
  // Each --drive takes exactly one value, so in `--drive D=/srv my.cnf` the second word is left
  // for the tail instead of becoming another drive. take_all keeps the values of repeated options
  // together.
  app.add_option("--drive", drives,
                 "map a DOS drive to a host directory, X=DIR, or to a search list X=DIR1:DIR2:... whose "
                 "directories are looked in by turn, new files made in the first (repeatable; C: is / by default)")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all();
  // The word auto is accepted too, though the help names only tty and none; the empty description
  // keeps the checker's own word list out of the help text.
  app.add_option("--console", console, "the sysop's screen: tty or none")
      ->check(CLI::IsMember({"auto", "tty", "none"}).description(""));
  app.add_flag("--no-ansi-sys", noAnsi, "no ANSI console driver: escape sequences show as characters locally");
  app.add_option("--log", options.log, "the sysop's log: one line per event, appended to FILE (- for standard error)");
  app.add_option("--trace", options.trace,
                 "a line per hop of a byte's way and of the machine's waits, appended to FILE (for a bug report)");
  app.add_option("--shell", options.shell, "the sysop's interactive shell (default: $SHELL, then /bin/sh)");
  app.add_option("--sysop-socket", options.sysopSocket,
                 "listen for the sysop's screen on a Unix socket PATH (mode 0600), or in a directory as "
                 "node<N>.sock; `yarvex --attach` opens it");
  app.add_option("--attach", options.attach,
                 "no door: show the sysop's screen of the node listening on PATH (or pick one of a directory's); "
                 "the keys go to the node; Ctrl-] detaches and leaves the node running");
  app.add_option("--nodes", options.nodes, "no door: list the live nodes listening in DIR and exit");
  app.add_flag("--check", options.check,
               "no call: read the configuration and the board's files as a call would, with the same options, "
               "and tell each problem (status 0 when a call would start, 1 when not); changes no file");
  // Options come first; from the first word that is none, the rest is the
  // command tail (the door's configuration file), as it stands.
  app.prefix_command(true);
  // The value each option takes, by the names the manual gives them.
  for (const auto& [name, value] : {std::pair{"--com1", "LINE"},
                                    {"--com2", "LINE"},
                                    {"--drive", "X=DIR[:DIR...]"},
                                    {"--console", "tty|none"},
                                    {"--log", "FILE"},
                                    {"--trace", "FILE"},
                                    {"--shell", "PATH"},
                                    {"--sysop-socket", "PATH"},
                                    {"--attach", "PATH"},
                                    {"--nodes", "DIR"}})
    app.get_option(name)->type_name(value);
  app.footer(
      "CONFIG: what follows the options is the command tail, the door's configuration file\n"
      "(yarvex.cnf when none is given), a DOS path on the drives mapped.\n"
      "The line forms, the files the door reads, the exit statuses: man yarvex (yarvex(1)).");
  // CLI11 reports --help and --version by throwing. Both exceptions derive from ParseError, so
  // their handlers must stand before the general one, or a plain --help would end as an error with
  // status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", versionText().c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "yarvex: %s\n", e.what());
    return 2;
  }
  for (const std::string& d : drives) {
    // The length is tested first, which makes d[0] and d[1] valid to read. D=/srv gives the letter
    // D and the directory /srv; D= has only two characters and is refused. The letter's case is
    // kept as typed.
    if (d.size() < 3 || d[1] != '=' || !std::isalpha(static_cast<unsigned char>(d[0]))) {
      std::fprintf(stderr, "yarvex: --drive %s: expected X=DIR\n", d.c_str());
      return 2;
    }
    options.drives.emplace_back(d[0], d.substr(2));
  }
  for (int i = 0; i < 2; ++i) {
    if (options.com[i].empty()) continue;
    std::string why;
    // The message counts ports from 1, so com[0] is reported as --com1.
    if (!validLineForm(options.com[i], &why)) {
      std::fprintf(stderr, "yarvex: --com%d %s: %s\n", i + 1, options.com[i].c_str(), why.c_str());
      return 2;
    }
  }
  // The option's check lets three words through, so what is neither tty nor none here is auto.
  options.console = console == "tty"    ? ConsoleKind::Tty
                    : console == "none" ? ConsoleKind::None
                                        : ConsoleKind::Automatic;
  // The flag switches the driver off while the field says it is on, hence the inversion.
  options.ansiSys = !noAnsi;
  tail = app.remaining();
  if (!tail.empty() && tail.front() == "--") tail.erase(tail.begin());
  // An unknown option before the tail is a mistake, unless "--" marks the tail.
  bool marked = tail.size() < size_t(argc) && std::string(argv[argc - 1 - int(tail.size())]) == "--";
  // The argument just before the tail decides `marked`. With `yarvex -- -x y`, argc is 4 and the
  // tail has 2 words, so argv[1] is looked at and -x passes. With `yarvex -x`, argv[0] is looked
  // at, and -x is refused. A lone "-" is taken as an ordinary word.
  if (!tail.empty() && tail.front().size() > 1 && tail.front()[0] == '-' && !marked) {
    std::fprintf(stderr, "yarvex: unknown option %s (see --help)\n", tail.front().c_str());
    return 2;
  }
  // The words are joined by single spaces, so the bounds between quoted arguments are lost: "a"
  // and "b c" become a b c.
  for (size_t i = 0; i < tail.size(); ++i) options.tail += (i ? " " : "") + tail[i];
  return -1;
}

}  // namespace host

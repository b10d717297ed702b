/*
 * Turns the command line into an Options value. A CLI11 parser is declared first, with most
 * options bound straight to fields of the caller's struct and a few to locals that need
 * converting. The words are then screened, parsed and checked in that order, and the first problem
 * ends the function with one message. What the parser leaves over becomes the DOS command tail, so
 * the tail is looked at only after the parse.
 */
#include "host/options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>

#include "host/cli_words.h"
#include "host/lines.h"
#include "yx_build_id.h"

namespace host {

namespace {

// The door's version and the commit it was built from.
std::string versionText() { return std::string("yarvex ") + YX_VERSION + " (" + YX_BUILT_FROM + ")"; }

}  // namespace

// Expects a freshly made Options: drives and tail are appended to, so a second call on the same
// struct would add to the first one's values. After a return of 2 the struct may be partly filled.
int parseOptions(int argc, char** argv, Options& options) {
  CLI::App app{
      "Yarvex, a bulletin-board door. A board starts it once for each call, on the node the caller is on, in the "
      "door's own directory: the one that holds the door's configuration file (CONFIG), its display files and its "
      "protocol batch files.",
      "yarvex"};
  app.formatter(std::make_shared<cli::Help>(
      std::vector<std::string>{"yarvex [OPTION]... [CONFIG]", "yarvex [OPTION]... --check [CONFIG]",
                               "yarvex --attach PATH", "yarvex --nodes DIR"},
      "yarvex"));
  app.set_help_flag("-h,--help", "the options, and exit");
  app.set_version_flag("--version", versionText(), "the version and the commit the program was built from, and exit");
  // These locals hold values whose form differs from the field's: drive words still to be split,
  // the console's name, and a flag with the opposite sense of ansiSys. They are carried over only
  // once the parse has succeeded.
  std::vector<std::string> drives;
  std::string console = "auto";
  bool noAnsi = false;
  std::vector<std::string> tail;
  // The words of each option are its manual page's (yarvex(1)), shortened;
  // the value names are the page's too (tests/e2e/test_help.py compares them).
  app.add_option("--com1", options.com[0], "the caller's line on COM1:, one of the LINE forms below")
      ->option_text("LINE");
  app.add_option("--com2", options.com[1], "the line on COM2:")->option_text("LINE");
  // A vector option would otherwise take several words at once. One value per --drive keeps a
  // following CONFIG word out of the list, while take_all keeps every repeat.
  app.add_option("--drive", drives,
                 "DOS drive X: is the host directory DIR, or a search list DIR:DIR... (a name is looked up in each "
                 "directory in turn, a new file made in the first); repeat it for more drives; C: is / unless mapped")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all()
      ->option_text("X=DIR[:DIR...]");
  app.add_option("--console", console,
                 "the sysop's screen on this terminal (tty), or none; auto, the default, is the terminal when "
                 "standard input and output are one and do not carry the line")
      ->check(cli::oneOf({"auto", "tty", "none"}))
      ->option_text("auto|tty|none");
  app.add_option("--log", options.log,
                 "the sysop's log: one line per event, appended to FILE (- is standard error), or each event to the "
                 "system log (syslog, journal)")
      ->option_text("FILE|syslog|journal");
  app.add_option("--sysop-socket", options.sysopSocket,
                 "listen for the sysop's screen on a Unix socket PATH (mode 0600), which yarvex --attach opens; PATH "
                 "an existing directory names the socket nodeN.sock by the node's number")
      ->option_text("PATH");
  app.add_option("--trace", options.trace,
                 "one line per hop of a byte's way and of the machine's waits, appended to FILE: cheap enough to "
                 "leave on for a bug report")
      ->option_text("FILE");
  app.add_flag("--no-ansi-sys", noAnsi,
               "no ANSI console driver: escape sequences the door writes show as characters on the sysop's screen");
  app.add_option("--shell", options.shell,
                 "the sysop's shell for F5 (default: the SHELL environment variable, then /bin/sh)")
      ->option_text("PATH");
  app.add_flag("--check", options.check,
               "start-up without a caller: with the same options and CONFIG as the node's real command, the start "
               "taken dry and each problem told (status 0 when a call would start, 1 when not); nothing is written");
  app.add_option("--attach", options.attach,
                 "no door: be the sysop's screen of the node listening on PATH (a directory: pick one of its live "
                 "nodes); the keys go to the node; Ctrl-] detaches and leaves the node running")
      ->option_text("PATH");
  app.add_option("--nodes", options.nodes,
                 "no door: list the live nodes listening in DIR (node, caller, minutes left, what the door is doing, "
                 "socket) and exit")
      ->option_text("DIR");
  // Options come first; from the first word that is none, the rest is the
  // command tail (the door's configuration file), as it stands.
  app.prefix_command(true);
  app.footer(
      "CONFIG: what follows the options is the DOS command tail as it stands, the door's configuration "
      "file (yarvex.cnf when none is given), a DOS path on the drives mapped.\n"
      "LINE: " +
      lineFormHelp() + ".");
  // Runs before the parse, so a word refused here ends with status 2 even when --help is also
  // given.
  if (auto wrong = cli::wrongWord(app, argc, argv, true)) {
    std::fprintf(stderr, "yarvex: %s\n", wrong->c_str());
    return 2;
  }
  // CLI11 reports help and version by throwing types derived from ParseError. Their handlers must
  // stay ahead of the general one, or --help would end as an error with status 2.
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
    // The shortest form that passes is three characters, such as C=/, while C= is refused. The
    // cast matters because isalpha is undefined for negative char values.
    if (d.size() < 3 || d[1] != '=' || !std::isalpha(static_cast<unsigned char>(d[0]))) {
      std::fprintf(stderr, "yarvex: --drive %s: expected X=DIR\n", d.c_str());
      return 2;
    }
    // D=/a:/b is stored as 'D' and "/a:/b": the search list is not split here, and the letter
    // keeps its case.
    options.drives.emplace_back(d[0], d.substr(2));
  }
  for (int i = 0; i < 2; ++i) {
    if (options.com[i].empty()) continue;
    std::string why;
    if (!validLineForm(options.com[i], &why)) {
      std::fprintf(stderr, "yarvex: --com%d %s: %s\n", i + 1, options.com[i].c_str(), why.c_str());
      return 2;
    }
  }
  // Any word but tty and none, the default auto included, gives Automatic.
  options.console = console == "tty"    ? ConsoleKind::Tty
                    : console == "none" ? ConsoleKind::None
                                        : ConsoleKind::Automatic;
  options.ansiSys = !noAnsi;
  tail = app.remaining();
  if (!tail.empty() && tail.front() == "--") tail.erase(tail.begin());
  // An unknown option before the tail is a mistake, unless "--" marks the tail.
  bool marked = tail.size() < size_t(argc) && std::string(argv[argc - 1 - int(tail.size())]) == "--";
  // For "yarvex -- -x y", argc is 4 and the tail has two words, so argv[1], the "--", marks it and
  // -x is accepted. Without the marker the word before the tail is "yarvex", and -x is refused. A
  // lone "-" passes, and later words are not tested.
  if (!tail.empty() && tail.front().size() > 1 && tail.front()[0] == '-' && !marked) {
    std::fprintf(stderr, "yarvex: unknown option %s (see --help)\n", tail.front().c_str());
    return 2;
  }
  // Words are joined by single spaces, so the shell's quoting and original spacing are not kept.
  for (size_t i = 0; i < tail.size(); ++i) options.tail += (i ? " " : "") + tail[i];
  return -1;
}

}  // namespace host

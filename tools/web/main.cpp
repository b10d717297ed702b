// yarvex-web: the sysop's web console. Every live node of the --nodes
// directories in a browser, live, with the sysop's keys to one of them;
// /api/nodes and /metrics for monitoring (docs/web.md).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "host/cli_words.h"
#include "server.h"
#include "yx_build_id.h"

// Ends with what web::serve returns, with 0 once the help or the version is printed, and with 2
// for a wrong command line or an exception that got this far.
int main(int argc, char** argv) {
  try {
    // CLI11 writes straight into these fields while it parses, so an option that is not given
    // keeps the default it has in Settings.
    web::Settings s;
    CLI::App app{
        "The sysop's web console of Yarvex nodes: every live node of the directories of sysop sockets that "
        "yarvex --sysop-socket DIR fills, in a browser, with the sysop's keys to one node at a time.",
        "yarvex-web"};
    app.formatter(std::make_shared<host::cli::Help>(std::vector<std::string>{"yarvex-web --nodes DIR [OPTION]..."},
                                                    "yarvex-web"));
    // Made once, since it serves both the flag and the line printed when that flag ends the parse.
    const std::string version = std::string("yarvex-web ") + YX_VERSION + " (" + YX_BUILT_FROM + ")";
    app.set_help_flag("-h,--help", "the options, and exit");
    app.set_version_flag("--version", version, "the version and the commit the program was built from, and exit");
    // The words of each option are its manual page's (yarvex-web(1)),
    // shortened; the value names are the page's too (tests/e2e/test_help.py).
    app.add_option("--nodes", s.nodeDirs,
                   "a directory of nodes' sysop sockets (*.sock, as yarvex --sysop-socket DIR names them); "
                   "repeatable; at least one is needed")
        ->required()
        ->option_text("DIR");
    app.add_option("--listen", s.listen,
                   "where the console listens (default 127.0.0.1:8023; [IPv6]:PORT for IPv6; port 0 for one the "
                   "kernel picks); an address beyond loopback needs --tls-cert and --tls-key; unix:PATH, a "
                   "Unix-domain socket instead, for a reverse proxy in front")
        ->option_text("ADDRESS:PORT|unix:PATH");
    app.add_option("--tls-cert", s.tlsCert, "the certificate chain (PEM) to serve HTTPS with")->option_text("FILE");
    app.add_option("--tls-key", s.tlsKey, "its private key (PEM), not encrypted")->option_text("FILE");
    app.add_option("--host", s.hosts,
                   "a name the console is reached by, besides addresses in numbers and localhost; repeatable")
        ->option_text("NAME");
    app.add_option("--token-file", s.tokenFile,
                   "the file of the console's token, made on first start (default $STATE_DIRECTORY/token, else "
                   "$XDG_CONFIG_HOME/yarvex-web/token, else ~/.config/yarvex-web/token)")
        ->option_text("FILE");
    app.allow_extras(false);
    // Looks at the words before CLI11 does; a text that comes back is printed as the error and
    // nothing is parsed.
    if (auto wrong = host::cli::wrongWord(app, argc, argv, false)) {
      std::fprintf(stderr, "yarvex-web: %s\n", wrong->c_str());
      return 2;
    }
    // CLI11 reports the help and version flags by throwing from parse, and both exceptions derive
    // from ParseError. Their handlers must stay ahead of the general one, or -h would count as an
    // error and end with 2 instead of 0.
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // The text is an argument and not the format, so a percent sign in it prints as it is. What
      // was asked for goes to stdout, errors to stderr.
      std::printf("%s", app.help().c_str());
      return 0;
    } catch (const CLI::CallForVersion&) {
      std::printf("%s\n", version.c_str());
      return 0;
    } catch (const CLI::ParseError& e) {
      std::fprintf(stderr, "yarvex-web: %s\n", e.what());
      return 2;
    }
    return web::serve(s);
  } catch (const std::exception& e) {  // out of memory, say: one line and status 2
    std::fprintf(stderr, "yarvex-web: %s\n", e.what());
    return 2;
  }
}

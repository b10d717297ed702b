// yarvex-web: the sysop's web console. Every live node of the --nodes
// directories in a browser, live, with the sysop's keys to one of them;
// /api/nodes and /metrics for monitoring (docs/web.md).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "server.h"
#include "yx_build_id.h"

int main(int argc, char** argv) {
  try {
    web::Settings s;
    CLI::App app{
        "The sysop's web console: every node of the --nodes directories (the sysop's sockets that\n"
        "`yarvex --sysop-socket DIR` fills) live in a browser, with the sysop's keys to one at a time.",
        "yarvex-web"};
    app.footer("See yarvex-web(1) (man yarvex-web).");
    const std::string version = std::string("yarvex-web ") + YX_VERSION + " (" + YX_BUILT_FROM + ")";
    app.set_version_flag("--version", version);
    app.add_option("--nodes", s.nodeDirs, "a directory of nodes' sysop sockets (repeatable)")
        ->required()
        ->option_text("DIR");
    app.add_option("--listen", s.listen,
                   "ADDRESS:PORT, [IPv6]:PORT or unix:PATH (default 127.0.0.1:8023; beyond loopback needs TLS)")
        ->option_text("ADDR:PORT|unix:PATH");
    app.add_option("--tls-cert", s.tlsCert, "the certificate chain (PEM) to serve HTTPS with")->option_text("FILE");
    app.add_option("--tls-key", s.tlsKey, "its private key (PEM)")->option_text("FILE");
    app.add_option("--token-file", s.tokenFile,
                   "the access token's file, made (mode 0600) when missing (default $STATE_DIRECTORY/token, "
                   "else ~/.config/yarvex-web/token)")
        ->option_text("FILE");
    app.add_option("--host", s.hosts,
                   "a name the console is reached by, besides addresses in numbers and localhost (repeatable)")
        ->option_text("NAME");
    app.allow_extras(false);
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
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

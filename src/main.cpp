// The program's entry: flags, configuration, token, loopback listener, the
// control API's server, one background refresh of the server list, the
// browser, then a wait for SIGINT/SIGTERM and a clean disconnect.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/browser.h"
#include "app/config.h"
#include "app/connection.h"
#include "app/flags.h"
#include "app/listener.h"
#include "control/http_server.h"
#include "control/routes.h"

namespace {

void logLine(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, msg.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorlen;
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagsOutcome fo = parseFlags(args);
  if (fo.kind == FlagsOutcome::Kind::Help) {
    std::cout << flagUsage("quorlen");
    return 0;
  }
  if (fo.kind == FlagsOutcome::Kind::Refused) {
    std::cerr << fo.complaint << "\n" << flagUsage("quorlen");
    return 2;
  }
  const Flags& flags = fo.flags;

  // Signals are taken by sigwait below; block them before any thread exists
  // so every thread inherits the mask. Later signals during the shutdown stay
  // blocked and so have no effect.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  App app;
  app.cfgPath = configPath();
  app.cfg = defaultConfig();
  loadConfigFile(app.cfgPath, app.cfg);
  if (!flags.registry.empty()) app.cfg.Registry = flags.registry;
  app.cfg.Registry = trimTrailingSlashes(app.cfg.Registry);
  app.token = drawToken();

  auto listener = openListener(flags.listen);
  if (!listener) {
    logLine(listener.error().text());
    return 1;
  }
  if (!listener->loopback) {
    logLine("the GUI must listen on a loopback address");
    return 1;
  }

  const std::string page = "http://" + listener->addrText + "/#" + app.token;
  std::printf("Quorlen GUI: %s\n", page.c_str());
  std::fflush(stdout);

  // What serving returns is ignored: the page address stays printed.
  auto router = std::make_shared<Router>(routes(app, listener->addrText));
  HttpServer server;
  (void)server.start(std::move(listener->fd), [router](const ControlRequest& h) { return router->dispatch(h); });
  std::thread([&app] { (void)refreshServers(app); }).detach();
  if (!flags.noBrowser) openBrowser(page);

  int sig = 0;
  sigwait(&sigs, &sig);
  disconnect(app);
  std::fflush(stdout);
  // Requests in flight are cut off here; nothing else needs tearing down.
  _exit(0);
}

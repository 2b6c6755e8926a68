// quorlen-refservice: the reference service as a program. Starts every
// listener, prints where they are, and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "refservice/options.h"
#include "refservice/random.h"
#include "refservice/service.h"

using namespace quorlen;
using namespace quorlen::refsvc;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = parseOptions(args);
  if (!opts) {
    std::cerr << "quorlen-refservice: " << opts.error().text() << "\n";
    return 2;
  }
  if (opts->help) {
    std::cout << kUsage;
    return 0;
  }
  std::string demoPassword;
  if (opts->demo) {
    demoPassword = randomPassword(12);
    opts->service.accounts.push_back(AccountSeed{"demo", demoPassword, 0});
  }

  // Every thread inherits the blocked signals; only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const bool printPorts = opts->printPorts;
  auto svc = RefService::start(std::move(opts->service));
  if (!svc) {
    std::cerr << "quorlen-refservice: " << svc.error().text() << "\n";
    return 1;
  }
  if (!demoPassword.empty()) std::cout << "demo account: user demo password " << demoPassword << "\n";
  if (printPorts) {
    for (const auto& line : (*svc)->portLines()) std::cout << line << "\n";
    std::cout << "ready" << std::endl;
  } else {
    std::cout << "quorlen-refservice: registry " << (*svc)->registryUrl() << std::endl;
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*svc)->stop();
  return 0;
}

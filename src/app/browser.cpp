/*
 * Launches the user's browser on a URL as a child process that is not waited for. browserCommand
 * picks the argument vector; openBrowser spawns it with standard streams on the null device and an
 * empty signal mask, and a detached thread reaps it.
 */
#include "app/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace quorlen {

std::vector<std::string> browserCommand(const std::string& url, const char* sudoUser, unsigned euid) {
  // Only a root process started through sudo with a nonempty SUDO_USER drops back to that user;
  // with euid 0 and SUDO_USER empty or unset, plain xdg-open runs as root.
  if (sudoUser && *sudoUser && euid == 0) return {"sudo", "-u", sudoUser, "xdg-open", url};
  return {"xdg-open", url};
}

void openBrowser(const std::string& url) {
  std::vector<std::string> cmd = browserCommand(url, std::getenv("SUDO_USER"), ::geteuid());
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The child must not inherit our blocked SIGINT/SIGTERM.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn returns at once, so no thread waits on a pid that was never started.
  if (rc != 0) return;
  // Reap it in the background so no zombie is left behind.
  std::thread([pid] {
    int status;
    // Retries only when a signal interrupts the wait; any other waitpid error ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quorlen

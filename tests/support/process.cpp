/*
 * Test child process handling. start merges the current environment with the overrides and spawns
 * the program without a shell, giving stdout and stderr separate pipes. readLine buffers stdout
 * across calls and returns one line at a time within a deadline, and stderrText drains only what
 * is already there. wait checks the child with WNOHANG every 10 ms and caches the status. The
 * destructor kills and reaps a child not yet waited for. A move passes the pid on and leaves -1
 * behind, so only one object acts on the child.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace quorlen::testsupport {

Result<Process> Process::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0) return errnoError(errno);
  // The first pipe is closed here so a failed second pipe2 leaks no fds.
  if (pipe2(errp, O_CLOEXEC) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    return errnoError(errno);
  }
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    // Keyed by name, so a later entry for the same name replaces the earlier one. The value kept
    // is the whole "NAME=value" string.
    vars[s.substr(0, eq)] = s;
  }
  for (const auto& s : env) {
    auto eq = s.find('=');
    if (eq == std::string::npos)
      vars.erase(s);  // a bare name removes the variable
    else
      vars[s.substr(0, eq)] = s;
  }
  std::vector<std::string> envStore;
  for (auto& [k, v] : vars) envStore.push_back(v);
  std::vector<char*> envp, args;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The arguments are copied because posix_spawnp takes non-const char* arrays.
  std::vector<std::string> argStore = argv;
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty signal mask rather than inheriting the test thread's blocked
  // signals, so a later signal() reaches it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  Process p;
  int rc = posix_spawnp(&p.pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(outp[1]);
  ::close(errp[1]);
  p.out_.reset(outp[0]);
  p.err_.reset(errp[0]);
  if (rc != 0) {
    // With pid -1, the destructor and signal() leave the failed Process alone.
    p.pid_ = -1;
    return errnoError(rc);
  }
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  pid_ = std::exchange(o.pid_, -1);
  reaped_ = o.reaped_;
  status_ = o.status_;
  out_ = std::move(o.out_);
  err_ = std::move(o.err_);
  outBuf_ = std::move(o.outBuf_);
  errBuf_ = std::move(o.errBuf_);
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

Result<std::string> Process::readLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The error carries the partial text read so far, to help show what the child was doing.
    if (left.count() <= 0) return Error::New("no line within the time limit; got so far: " + outBuf_);
    pollfd pfd{out_.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // On a poll timeout the loop goes round again, and the deadline check above returns the error.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(out_.get(), buf, sizeof buf);
    if (r <= 0) return Error::New("standard output closed; got: " + outBuf_);
    outBuf_.append(buf, static_cast<size_t>(r));
  }
}

std::string Process::stderrText() {
  char buf[4096];
  for (;;) {
    pollfd pfd{err_.get(), POLLIN, 0};
    // A zero timeout means only data already in the pipe is read, and the call never blocks.
    if (::poll(&pfd, 1, 0) <= 0) break;
    ssize_t r = ::read(err_.get(), buf, sizeof buf);
    if (r <= 0) break;
    errBuf_.append(buf, static_cast<size_t>(r));
  }
  return errBuf_;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

Result<int> Process::wait(std::chrono::milliseconds limit) {
  // Once reaped, the pid cannot be waited for again, so the cached status is returned.
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Example: a child ended by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Error::New("process still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorlen::testsupport

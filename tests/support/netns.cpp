/*
 * Prepares and runs tests that need a private network namespace. Netns::enter keeps an fd to the
 * calling thread's current namespace, unshares into a new one and brings lo up; the destructor
 * uses setns to return through that fd. NetnsTest does the enter in SetUp and the return in
 * TearDown, and skips when root or /dev/net/tun is missing. runCommand spawns a program with its
 * stdout and stderr on one pipe, then polls the pipe and a pidfd against one deadline.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorlen::testsupport {

std::string netnsSkipReason() {
  if (::geteuid() != 0) return "needs root for network namespaces and TUN/TAP";
  if (::access("/dev/net/tun", F_OK) != 0) return "/dev/net/tun is missing";
  return "";
}

Error linkUp(const std::string& ifname) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return errnoError(errno);
  ifreq r;
  std::memset(&r, 0, sizeof r);
  // The memset leaves the last byte zero and at most IFNAMSIZ-1 bytes are copied, so the name
  // stays terminated. A longer name is cut short.
  std::strncpy(r.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &r) < 0) return wrap("get flags of " + ifname, errnoError(errno));
  // Read-modify-write keeps every other interface flag as it was and only adds IFF_UP.
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &r) < 0) return wrap("bring up " + ifname, errnoError(errno));
  return {};
}

Result<std::unique_ptr<Netns>> Netns::enter() {
  // The fd must be opened before unshare, because afterwards this path names the new namespace.
  // thread-self ties it to this thread, which is the only one unshare moves.
  UniqueFd previous(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!previous.valid()) return wrap("open current network namespace", errnoError(errno));
  if (::unshare(CLONE_NEWNET) != 0) return wrap("unshare network namespace", errnoError(errno));
  std::unique_ptr<Netns> ns(new Netns(std::move(previous)));
  if (Error err = linkUp("lo")) return err;  // ns goes back on the way out
  return ns;
}

Netns::~Netns() {
  // Going back cannot fail for a namespace we held open; if it did, the next
  // test makes a fresh namespace of its own anyway.
  [[maybe_unused]] int rc = ::setns(previous_.get(), CLONE_NEWNET);
}

void NetnsTest::SetUp() {
  if (std::string why = netnsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto ns = Netns::enter();
  if (!ns) {
    const int* err = as<int>(ns.error());
    // EPERM means namespaces cannot be made here, so the test is skipped. Any other error fails
    // it.
    if (err && *err == EPERM) GTEST_SKIP() << ns.error().text();
    FAIL() << ns.error().text();
  }
  netns_ = std::move(ns).value();
}

void NetnsTest::TearDown() { netns_.reset(); }

namespace {

// Ties destroy to scope, so the file actions are released on each early return from runCommand.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // Example: a child killed by SIGKILL (9) reports 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

Result<CommandResult> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return Error::New("run: no program given");
  const std::string& prog = argv[0];
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return wrap("run " + prog, errnoError(errno));
  UniqueFd rd(p[0]), wr(p[1]);

  SpawnActions actions;
  // Stdin comes from /dev/null, so the child never waits for input. Stdout and stderr both go into
  // the single pipe.
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.fa, wr.get(), 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = ::posix_spawnp(&pid, prog.c_str(), &actions.fa, nullptr, args.data(), environ); rc != 0) {
    return wrap("run " + prog, errnoError(rc));
  }
  // The parent's copy of the write end must close, or read never sees EOF while this process holds
  // it open.
  wr.reset();

  // Read until the child has closed its output and exited, or the time is up;
  // the output is capped so a runaway child cannot fill memory.
  UniqueFd child(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr size_t kMaxOutput = 1 << 20;
  CommandResult res;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error failure;
  bool timedOut = false, eof = false, exited = !child.valid();  // without a pidfd, waitpid below blocks
  while (!(eof && exited)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // A negative fd makes poll ignore that entry, so a finished source is not polled again.
    pollfd pfd[2] = {{eof ? -1 : rd.get(), POLLIN, 0}, {exited ? -1 : child.get(), POLLIN, 0}};
    int n = ::poll(pfd, 2, static_cast<int>(left.count()));
    // Interrupted polls retry with the time left recomputed, so the deadline still holds.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = wrap("run " + prog + ": poll", errnoError(errno));
      break;
    }
    // A pidfd becomes readable when the child exits.
    if (pfd[1].revents) exited = true;
    if (pfd[0].revents) {
      char buf[4096];
      ssize_t got = ::read(rd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof = true;
        continue;
      }
      // Once output reaches 1 MiB, keep becomes 0, but reading continues so the child never blocks
      // on a full pipe. Example: with 1048000 bytes kept and 4096 read, 576 are appended.
      size_t keep = std::min(static_cast<size_t>(got), kMaxOutput - std::min(kMaxOutput, res.output.size()));
      res.output.append(buf, keep);
    }
  }
  // The kill comes before the blocking waitpid, so on timeout or poll failure the wait cannot hang
  // and the child is still reaped.
  if (timedOut || failure) ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (failure) return failure;
  if (timedOut) return Error::New("run " + prog + ": timed out after " + std::to_string(timeout.count()) + " ms");
  res.exitStatus = statusOf(wstatus);
  return res;
}

}  // namespace quorlen::testsupport

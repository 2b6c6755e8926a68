#pragma once
// Running a test in a network namespace of its own, and running a command
// (such as `ip`) without a shell.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace quorlen::testsupport {

// Why tests that need private network namespaces and TUN/TAP cannot run in
// this process; empty when they can.
std::string netnsSkipReason();

// Moves the calling thread into a fresh network namespace with lo up, and
// back to the namespace it came from when destroyed. Only the calling thread
// and threads it starts afterwards (and processes they spawn) are inside.
class Netns {
 public:
  static Result<std::unique_ptr<Netns>> enter();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns();

 private:
  explicit Netns(UniqueFd previous) : previous_(std::move(previous)) {}
  UniqueFd previous_;
};

// Brings an interface up in the calling thread's namespace.
Error linkUp(const std::string& ifname);

// Fixture: each test body runs in its own fresh namespace (start the test's
// threads in the body, not before). Skips cleanly without root, without
// /dev/net/tun, or where namespaces cannot be made.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<Netns> netns_;
};

struct CommandResult {
  int exitStatus = 0;  // the exit code, or 128 + the signal number
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up in PATH) with the given arguments, no shell, and
// waits for it; the child is killed when it outlives the timeout, which is
// an error.
Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace quorlen::testsupport

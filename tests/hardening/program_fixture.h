#pragma once
// The real quorlen program on a loopback port, its registry a fake service,
// its settings in a folder of its own; plus what /proc tells about it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/fake_service.h"
#include "raw_client.h"
#include "support/process.h"

namespace quorlen::hardening {

namespace fs = std::filesystem;
using testing::RawClient;
using testing::RawResponse;

// Open descriptors and threads of a process, from /proc.
inline int procFdCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
inline int procThreadCount(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
// Memory bounds hold for the plain build; under AddressSanitizer the program
// under test carries shadow memory and a quarantine of freed blocks.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kMemoryScale = 4;
#else
inline constexpr long kMemoryScale = 1;
#endif

// A "VmRSS"/"VmHWM" line of /proc/PID/status in KiB, or -1.
inline long procMemKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A TCP connection to 127.0.0.1:port (invalid on failure).
inline UniqueFd connectLoopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// Everything the peer sends until it closes, or until `limit` passes.
inline std::string readAll(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits (bounded) until pred() holds; true when it did.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    auto p = testsupport::Process::start(
        {std::string(QUORLEN_BINARY_DIR) + "/src/quorlen", "-no-browser", "-registry", registry.url()},
        {"XDG_CONFIG_HOME=" + home.string(), "HOME=" + home.string(), "NO_PROXY=*", "no_proxy=*"});
    ASSERT_TRUE(p.ok()) << p.error().text();
    proc.emplace(std::move(*p));
    auto line = proc->readLine();
    ASSERT_TRUE(line.ok()) << line.error().text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(^Quorlen GUI: http://(127\.0\.0\.1:(\d+))/#([0-9a-f]{32})$)")))
        << *line;
    addr = m[1].str();
    port = static_cast<uint16_t>(std::stoi(m[2].str()));
    token = m[3].str();
  }

  void TearDown() override {
    if (!proc) return;
    proc->signal(SIGTERM);
    auto st = proc->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, 0) << "the program did not end cleanly";
    fs::remove_all(home);
  }

  pid_t pid() const { return proc->pid(); }

  // "METHOD target HTTP/1.1", the lines, an empty line, the body.
  static std::string raw(const std::string& method, const std::string& target, const std::vector<std::string>& lines,
                         const std::string& body = "") {
    std::string s = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& l : lines) s += l + "\r\n";
    return s + "\r\n" + body;
  }
  std::vector<std::string> auth(std::vector<std::string> more = {}) const {
    std::vector<std::string> l{"Host: " + addr, "X-Token: " + token};
    l.insert(l.end(), more.begin(), more.end());
    return l;
  }
  // One request on a fresh connection.
  std::optional<RawResponse> roundTrip(const std::string& request) {
    RawClient c(port);
    if (!c.send(request)) return std::nullopt;
    return c.read();
  }
  int stateStatus() {
    auto r = roundTrip(raw("GET", "/api/state", auth()));
    return r ? r->status : -1;
  }
  std::string configText() const {
    std::ifstream in(home / "quorlen" / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fake::FakeService registry;
  fs::path home = fs::temp_directory_path() / ("qhard-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::optional<testsupport::Process> proc;
  std::string addr, token;
  uint16_t port = 0;
};

}  // namespace quorlen::hardening

// The program as a user starts it: flags, the console line, the loopback
// rule, the page, and the exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "support/process.h"

namespace quorlen {
namespace {

using testsupport::Process;
namespace fs = std::filesystem;

// The built program, found under the build tree named at compile time.
const std::string kBinary = std::string(QUORLEN_BINARY_DIR) + "/src/quorlen";

struct TempHome {
  // Process id plus object address gives each TempHome alive at once its own folder; the
  // destructor removes it.
  fs::path dir = fs::temp_directory_path() / ("qmain-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempHome() { fs::create_directories(dir); }
  ~TempHome() { fs::remove_all(dir); }
  // Pointing both XDG_CONFIG_HOME and HOME at the folder keeps the program away from the real
  // user's config.
  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + dir.string(), "HOME=" + dir.string()}; }
};

// Every run points the registry at a closed loopback port so nothing leaves the machine.
std::vector<std::string> argv(std::vector<std::string> extra) {
  // Each run also passes -no-browser so no browser is launched.
  std::vector<std::string> a{kBinary, "-no-browser", "-registry", "http://127.0.0.1:9"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// One HTTP/1.0 GET over a fresh connection; the status code, or -1.
int httpGetStatus(int family, const std::string& host, int port, const std::string& path) {
  // Returns -1 when the socket cannot be opened, the connect fails or fewer than 12 bytes come
  // back.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  // The 5-second receive timeout keeps the read from hanging if the server never answers.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  // HTTP/1.0 means one reply per connection; only the first 63 bytes of it are read.
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  char buf[64] = {0};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 12) return -1;
  // The code starts at byte 9, after "HTTP/1.x "; for "HTTP/1.1 200 OK" atoi stops at the space
  // and returns 200.
  return std::atoi(buf + 9);
}

TEST(Program, HelpAndRefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdoutHas, stderrHas;
  } cases[] = {
      {{"-h"}, 0, "-registry string", ""},
      {{"--help"}, 0, "do not open the browser automatically", ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-listen"}, 2, "", "flag needs an argument: -listen"},
      {{"-no-browser=perhaps"}, 2, "", "-listen string"},
  };
  // Help exits 0 with usage on stdout; refused lines exit 2 with the complaint on stderr, and a
  // bad boolean also prints the usage there.
  for (const auto& c : cases) {
    std::vector<std::string> a{kBinary};
    a.insert(a.end(), c.args.begin(), c.args.end());
    TempHome home;
    auto p = Process::start(a, home.env());
    ASSERT_TRUE(p.ok()) << p.error().text();
    auto st = p->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(*st, c.status) << c.args[0];
    std::string out;
    while (auto line = p->readLine(std::chrono::milliseconds(200))) out += *line + "\n";
    if (!c.stdoutHas.empty()) {
      EXPECT_NE(out.find(c.stdoutHas), std::string::npos) << out;
    }
    if (!c.stderrHas.empty()) {
      EXPECT_NE(p->stderrText().find(c.stderrHas), std::string::npos) << p->stderrText();
    }
  }
}

TEST(Program, RefusesNonLoopbackAndBadListenAddresses) {
  // A refused listen address must leave exactly one log line: a date and time prefix, then the
  // message.
  const std::regex logLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");
  struct Case {
    std::string listen;
    std::string message;  // empty: any text
  } cases[] = {
      {"0.0.0.0:0", "the GUI must listen on a loopback address"},
      {":0", "the GUI must listen on a loopback address"},
      {"127.0.0.1:notaport", ""},
      {"127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    TempHome home;
    auto p = Process::start(argv({"-listen", c.listen}), home.env());
    ASSERT_TRUE(p.ok());
    auto st = p->wait();
    ASSERT_TRUE(st.ok()) << c.listen;
    // Each of these addresses must end the program with status 1.
    EXPECT_EQ(*st, 1) << c.listen;
    std::smatch m;
    std::string err = p->stderrText();
    ASSERT_TRUE(std::regex_match(err, m, logLine)) << c.listen << ": " << err;
    if (!c.message.empty()) {
      EXPECT_EQ(m[1].str(), c.message);
    }
  }
}

TEST(Program, ServesThePageOnTheNumericAddressAndExitsCleanlyOnSigterm) {
  TempHome home;
  // localhost is accepted, but the printed URL uses the numeric address 127.0.0.1.
  auto p = Process::start(argv({"-listen", "localhost:0"}), home.env());
  ASSERT_TRUE(p.ok());
  auto line = p->readLine();
  ASSERT_TRUE(line.ok()) << line.error().text() << p->stderrText();
  std::smatch m;
  // The URL fragment carries a 32-hex-digit token.
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(^Quorlen GUI: http://127\.0\.0\.1:(\d+)/#([0-9a-f]{32})$)")))
      << *line;
  int port = std::stoi(m[1].str());
  EXPECT_EQ(httpGetStatus(AF_INET, "127.0.0.1", port, "/"), 200);
  // Only / is served; other paths such as /index.html give 404.
  EXPECT_EQ(httpGetStatus(AF_INET, "127.0.0.1", port, "/index.html"), 404);
  // Starting creates the config folder under the temporary home.
  EXPECT_TRUE(fs::is_directory(home.dir / "quorlen"));

  // A second start draws another token.
  TempHome home2;
  auto p2 = Process::start(argv({}), home2.env());
  ASSERT_TRUE(p2.ok());
  auto line2 = p2->readLine();
  ASSERT_TRUE(line2.ok());
  // The last 32 characters of the second instance's line are its token, which must differ from the
  // first.
  EXPECT_NE(line2->substr(line2->size() - 32), m[2].str());

  // SIGTERM and SIGINT must both end the program with status 0.
  p->signal(SIGTERM);
  p2->signal(SIGINT);
  auto st = p->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, 0);
  auto st2 = p2->wait();
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(*st2, 0);
}

TEST(Program, PrintsIPv6AddressesInBrackets) {
  // Binding ::1 first lets the test skip, rather than fail, on hosts without IPv6 loopback.
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool haveV6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback here";

  TempHome home;
  auto p = Process::start(argv({"-listen", "[::1]:0"}), home.env());
  ASSERT_TRUE(p.ok());
  auto line = p->readLine();
  ASSERT_TRUE(line.ok()) << p->stderrText();
  std::smatch m;
  // An IPv6 host appears in brackets in the printed URL.
  ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(^Quorlen GUI: http://\[::1\]:(\d+)/#[0-9a-f]{32}$)"))) << *line;
  EXPECT_EQ(httpGetStatus(AF_INET6, "::1", std::stoi(m[1].str()), "/"), 200);
  p->signal(SIGTERM);
  auto st = p->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, 0);
}

}  // namespace
}  // namespace quorlen

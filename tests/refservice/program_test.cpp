// The real program: flags, the printed ports, clean exit on SIGTERM, and
// its data endpoint against the openssl command-line client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "api/records.h"
#include "test_http.h"
#include "util/hex.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace quorlen::refsvc {
namespace {

using testing::httpCall;

// One run of the program with its standard output on a pipe.
class Program {
 public:
  // The child's standard output is the pipe's write end, via dup2 onto fd 1, which clears
  // O_CLOEXEC on that copy. The parent closes its own write end, so reads see end of file once the
  // child exits. If pipe2 or the spawn fails, pid_ stays -1.
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    // argv[0] is the binary path. The pointers point into args, which outlives the posix_spawn
    // call.
    args.insert(args.begin(), QUORLEN_REFSERVICE_BIN);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUORLEN_REFSERVICE_BIN, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    // A program the test never stopped is killed and reaped, so it does not outlive the test.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Lines up to and including `last`, or up to the end of output; bounded in time.
  std::vector<std::string> linesUntil(const std::string& last, int timeoutMs = 10000) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Buffered complete lines are consumed first. Anything after `last` stays in buf_ for the
      // next call.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        lines.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        if (lines.back() == last) return lines;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return lines;
      pollfd p{out_, POLLIN, 0};
      // A poll timeout or error, or a read of 0 at end of file, returns the lines gathered so far.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return lines;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return lines;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Sends `sig` and waits (bounded) for the exit status; -1 if it did not end.
  int stop(int sig, int timeoutMs = 10000) {
    ::kill(pid_, sig);
    // Polls every 20 ms without blocking, so the default 10000 ms allows up to 500 checks. A
    // signal death maps to 128 plus the signal number, so SIGKILL gives 137.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(20000);
    }
    return -1;
  }
  // Signal 0 only checks that the process exists, so wait just waits for the exit status.
  int wait(int timeoutMs = 10000) { return stop(0, timeoutMs); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buf_;
};

std::string tempFile(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream is flushed and closed at the end of the statement, before the path is
  // returned.
  std::ofstream(path) << content;
  return path;
}

// "registry URL" -> {"registry": "URL"}; "server ID api URL data ADDR cert HEX" -> keys by id.
std::map<std::string, std::string> fieldsOf(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> m;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.size() == 2) m[w[0]] = w[1];
    if (w.size() == 8 && w[0] == "server") {
      m[w[1] + ".api"] = w[3];
      m[w[1] + ".data"] = w[5];
      m[w[1] + ".cert"] = w[7];
    }
  }
  return m;
}

// Runs the openssl client with `input` as its first bytes and returns all it printed.
std::string sClient(const std::string& addr, bool dtls, const std::string& input) {
  std::string in = tempFile(dtls ? "auth-dtls.bin" : "auth-tls.bin", input);
  std::string out = ::testing::TempDir() + (dtls ? "/sclient-dtls.out" : "/sclient-tls.out");
  // The sleep keeps s_client's input open for a second after the bytes, so the server's answer is
  // printed before end of input closes it. The timeout bounds the whole run to 10 seconds. The
  // exit code is ignored and only the printed output is checked.
  std::string cmd = "(cat '" + in + "'; sleep 1) | timeout 10 openssl s_client " + (dtls ? "-dtls1_2 " : "") +
                    "-nocommands -connect " + addr + " > '" + out + "' 2>&1";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Program, PrintsPortsServesAndStopsOnSignal) {
  // The file mixes a comment, a blank line and two accounts. The test then expects alice's
  // password to be "pass:word" and her balance 12.5.
  const std::string accounts = tempFile("accounts", "# test accounts\nalice:pass:word:12.5\n\nbob:pw\n");
  const std::string token = tempFile("admin-token", "tok-123\n");
  Program prog({"--print-ports", "--servers", "main,eu.west:eu", "--accounts-file", accounts, "--admin-token-file",
                token, "--room", "main.ABCDE-FGHIJ:4", "--extend-answers", "204"});
  auto lines = prog.linesUntil("ready");
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), "ready");
  auto f = fieldsOf(lines);
  ASSERT_TRUE(f.count("registry") && f.count("admin") && f.count("main.api") && f.count("eu.west.data"));

  auto login = httpCall("POST", f["registry"] + "/v1/login", R"({"Username":"alice","Password":"pass:word"})");
  ASSERT_EQ(login.status, 200) << login.body;
  api::LoginResponse lr;
  ASSERT_FALSE(json::decodeText(login.body, lr));
  EXPECT_DOUBLE_EQ(lr.Account.QuorlDays, 12.5);
  EXPECT_EQ(httpCall("GET", f["admin"] + "/admin/counters", "", "tok-123").status, 200);

  auto joined = httpCall("POST", f["main.api"] + "/v1/join", R"({"code":"ABCDE-FGHIJ","nickname":"n","mode":"tap"})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  api::JoinResponse j;
  ASSERT_FALSE(json::decodeText(joined.body, j));
  EXPECT_EQ(j.CertSHA256, f["main.cert"]);
  EXPECT_EQ(j.DataAddr, f["main.data"]);
  // The authentication message is type byte 1, then the session id as 8 bytes most significant
  // first, then the raw key bytes.
  std::string auth(1, '\1');
  uint64_t sid = parseHexU64(j.Session).value();
  for (int i = 7; i >= 0; --i) auth.push_back(static_cast<char>(sid >> (8 * i)));
  const std::vector<uint8_t> key = hexDecode(j.Key).value();
  for (uint8_t b : key) auth.push_back(static_cast<char>(b));

  std::string dtls = sClient(j.DataAddr, true, auth);
  EXPECT_NE(dtls.find("Protocol  : DTLSv1.2"), std::string::npos) << dtls;
  EXPECT_NE(dtls.find("Extended master secret: yes"), std::string::npos) << dtls;
  // DTLS carries the answer unframed, so a raw 4 byte must appear somewhere in the printed output.
  EXPECT_NE(dtls.find('\4'), std::string::npos) << "no acceptance (4) in:\n" << dtls;

  // The TLS frame's 2-byte length 0x0029 is 41. That matches 1 + 8 + key length only for a 32-byte
  // key.
  std::string tls = sClient(j.DataAddr, false, std::string("\0\x29", 2) + auth);
  EXPECT_NE(tls.find("New, TLSv1."), std::string::npos) << tls;
  // The framed acceptance is a length of 1 followed by the byte 4.
  EXPECT_NE(tls.find(std::string("\0\1\4", 3)), std::string::npos) << "no framed acceptance in:\n" << tls;

  EXPECT_EQ(prog.stop(SIGTERM), 0);
}

TEST(Program, DemoAccountAndBadFlags) {
  Program demo({"--demo", "--print-ports"});
  auto lines = demo.linesUntil("ready");
  ASSERT_FALSE(lines.empty());
  std::string password;
  for (const auto& l : lines)
    if (l.rfind("demo account: user demo password ", 0) == 0) password = l.substr(33);
  ASSERT_GE(password.size(), 12u);
  auto f = fieldsOf(lines);
  EXPECT_EQ(httpCall("POST", f["registry"] + "/v1/login", R"({"Username":"demo","Password":")" + password + "\"}").status,
            200);
  EXPECT_EQ(demo.stop(SIGINT), 0);

  // Without --demo there is no such account, whatever the password.
  Program plain({"--print-ports"});
  f = fieldsOf(plain.linesUntil("ready"));
  EXPECT_EQ(httpCall("POST", f["registry"] + "/v1/login", R"({"Username":"demo","Password":")" + password + "\"}").status,
            401);
  EXPECT_EQ(plain.stop(SIGTERM), 0);

  // Each bad flag set must end the program with exit status 2. bad[0] labels any failure.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--nope"}, {"--registry-port", "70000"},
                                       {"--extend-answers", "maybe"}, {"--account", "nopassword"},
                                       {"--accounts-file", "/nonexistent/file"}, {"--room", "nodot"}}) {
    Program p(bad);
    EXPECT_EQ(p.wait(), 2) << bad[0];
  }
}

}  // namespace
}  // namespace quorlen::refsvc

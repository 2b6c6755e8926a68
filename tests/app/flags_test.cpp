/*
 * Tests the command-line parser, its usage text and the browser launch command. parseFlags turns
 * an argument list into a Run, Help or Refused outcome; only Run carries parsed flags and Refused
 * carries a non-empty complaint. The table shows one or two dashes both work, a value attaches
 * with = or as the next argument, and parsing stops at the first non-flag argument or at --.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/browser.h"
#include "quorlen/build_config.h"

namespace quorlen {
namespace {

using K = FlagsOutcome::Kind;

// Booleans accept true, false and 1 but refuse maybe; a help flag wins even after other flags, and
// three dashes or an empty name is refused.
TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    K kind;
    std::string listen = "127.0.0.1:0";
    std::string registry;
    bool noBrowser = false;
  } cases[] = {
      {{}, K::Run},
      {{"-listen", "127.0.0.1:8080"}, K::Run, "127.0.0.1:8080"},
      {{"--listen=[::1]:0"}, K::Run, "[::1]:0"},
      {{"-registry=https://r.example/"}, K::Run, "127.0.0.1:0", "https://r.example/"},
      {{"--registry", ""}, K::Run},
      {{"-no-browser"}, K::Run, "127.0.0.1:0", "", true},
      {{"-no-browser=true"}, K::Run, "127.0.0.1:0", "", true},
      {{"-no-browser=false"}, K::Run},
      {{"--no-browser=1", "extra", "-listen", "x"}, K::Run, "127.0.0.1:0", "", true},
      {{"--", "-listen", "x"}, K::Run},
      {{"-h"}, K::Help},
      {{"--help"}, K::Help},
      {{"-listen", "1.2.3.4:1", "-help"}, K::Help, "1.2.3.4:1"},
      {{"-bogus"}, K::Refused},
      {{"-listen"}, K::Refused},
      {{"-no-browser=maybe"}, K::Refused},
      {{"---listen=x"}, K::Refused},
      {{"-=x"}, K::Refused},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    FlagsOutcome o = parseFlags(c.args);
    EXPECT_EQ(o.kind, c.kind) << joined;
    if (o.kind == K::Refused) {
      EXPECT_FALSE(o.complaint.empty()) << joined;
      continue;
    }
    // Help outcomes carry no flags to compare.
    if (o.kind != K::Run) continue;
    EXPECT_EQ(o.flags.listen, c.listen) << joined;
    EXPECT_EQ(o.flags.registry, c.registry) << joined;
    EXPECT_EQ(o.flags.noBrowser, c.noBrowser) << joined;
  }
}

TEST(Flags, UsageNamesEveryFlagWithItsDefault) {
  std::string u = flagUsage("quorlen");
  EXPECT_NE(u.find("-listen string"), std::string::npos);
  // String defaults appear quoted in the usage text.
  EXPECT_NE(u.find("local GUI listen address (loopback only) (default \"127.0.0.1:0\")"), std::string::npos);
  EXPECT_NE(u.find("registry URL (default " + std::string(build::kDefaultRegistry) + ")"), std::string::npos);
  EXPECT_NE(u.find("do not open the browser automatically"), std::string::npos);
}

TEST(Browser, RunsAsTheSudoCallerOnlyWhenRoot) {
  using V = std::vector<std::string>;
  // sudo -u wraps xdg-open only when the uid argument is 0 and the caller name is non-empty; a
  // null or empty name, or a nonzero uid, gives plain xdg-open.
  EXPECT_EQ(browserCommand("http://x/", nullptr, 0), (V{"xdg-open", "http://x/"}));
  EXPECT_EQ(browserCommand("http://x/", "", 0), (V{"xdg-open", "http://x/"}));
  EXPECT_EQ(browserCommand("http://x/", "ali", 0), (V{"sudo", "-u", "ali", "xdg-open", "http://x/"}));
  EXPECT_EQ(browserCommand("http://x/", "ali", 1000), (V{"xdg-open", "http://x/"}));
}

}  // namespace
}  // namespace quorlen

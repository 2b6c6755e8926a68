/*
 * Checks the config file layer: how the path is chosen from XDG_CONFIG_HOME and HOME, which folder
 * and file modes get created, how a loaded file merges over defaults, and the exact bytes written.
 * Loading fills a Config that already holds values, so a field changes only when the text is one
 * valid JSON object and that key has a usable type; text that fails to parse leaves every field as
 * it was. Tests that touch the disk work in a per-process folder under the temp directory and
 * remove it at the end.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "quorlen/build_config.h"

namespace quorlen {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConfigPath, FollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/quorlen/config.json"},
      {"/x/cfg/", "/home/u", "/x/cfg/quorlen/config.json"},
      {"", "/home/u", "/home/u/.config/quorlen/config.json"},
      {nullptr, "/home/u", "/home/u/.config/quorlen/config.json"},
      {"relative/dir", "/home/u", "quorlen/config.json"},
      {nullptr, nullptr, "quorlen/config.json"},
      {"", "", "quorlen/config.json"},
  };
  // XDG_CONFIG_HOME is used only when absolute, with its trailing slash dropped; otherwise
  // HOME/.config is used, and with neither usable the path is relative, e.g. "relative/dir" with
  // any HOME gives quorlen/config.json.
  for (const auto& c : cases) {
    EXPECT_EQ(configPathFrom(c.xdg, c.home), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(ConfigPath, CreatesTheFolderOwnerOnly) {
  fs::path dir = fs::temp_directory_path() / ("qcfg-" + std::to_string(::getpid()));
  // Removing the folder first means configPath itself must create the missing a and b levels.
  fs::remove_all(dir);
  ::setenv("XDG_CONFIG_HOME", (dir / "a" / "b").c_str(), 1);
  // configPath reads the environment and creates the folder; the variable is unset right away so
  // other tests see the usual environment.
  std::string p = configPath();
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(p, (dir / "a/b/quorlen/config.json").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/quorlen").c_str(), &st), 0);
  // The quorlen folder must be owner-only, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(dir);
}

TEST(ConfigFile, DefaultsAndPartialFiles) {
  Config d = defaultConfig();
  EXPECT_EQ(d.Registry, build::kDefaultRegistry);
  EXPECT_EQ(d.Server, "auto");
  EXPECT_TRUE(d.Token.empty() && d.Username.empty() && d.Nickname.empty() && d.Region.empty());

  struct Case {
    std::string text;
    Config want;
  };
  Config nick = d;
  nick.Nickname = "ali";
  Config emptyServer = d;
  emptyServer.Server = "";
  Config wrongTyped = d;  // "nickname": 5 keeps the default while "region" applies
  wrongTyped.Region = "eu";
  Config caseless = d;
  caseless.Username = "U2";
  // Wrong-typed keys are skipped while the rest apply, null keeps the default, a repeated key in
  // another case lets the last win, and truncated text, a leading byte-order mark, trailing text
  // or a non-object change nothing.
  Case cases[] = {
      {R"({"nickname":"ali"})", nick},
      {R"({"server":null})", d},
      {R"({"server":""})", emptyServer},
      {R"({"nickname":5,"region":"eu"})", wrongTyped},
      {R"({"USERNAME":"U1","username":"U2"})", caseless},
      {R"({"nickname":"ali")", d},            // truncated
      {"\xEF\xBB\xBF{\"nickname\":\"ali\"}", d},  // byte-order mark
      {"not json", d},
      {"", d},
      {R"({"nickname":"ali"} trailing)", d},
      {R"([1,2])", d},
  };
  for (const auto& c : cases) {
    Config got = d;
    loadConfigText(c.text, got);
    // Configs are compared through their encoded text.
    EXPECT_EQ(encodeConfig(got), encodeConfig(c.want)) << c.text;
  }
}

TEST(ConfigFile, FormatByteForByte) {
  // The field values and the byte-exact expected output both come from a test data file, which
  // pins indentation and key order.
  auto v = nlohmann::json::parse(readFile(std::string(QUORLEN_TEST_DATA) + "/config/indent_write.json"));
  Config c;
  c.Registry = v["fields"]["registry"];
  c.Token = v["fields"]["token"];
  c.Username = v["fields"]["username"];
  c.Nickname = v["fields"]["nickname"];
  c.Server = v["fields"]["server"];
  c.Region = v["fields"]["region"];
  EXPECT_EQ(encodeConfig(c), v["json"].get<std::string>());
}

TEST(ConfigFile, WritesInPlaceOwnerOnlyAndReadsBack) {
  fs::path dir = fs::temp_directory_path() / ("qcfgw-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string p = (dir / "config.json").string();
  Config c = defaultConfig();
  c.Nickname = "نام <ali> & co";
  writeConfigFile(p, c);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // A newly created file must be owner read-write only, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readFile(p);
  EXPECT_NE(text.find("\"nickname\": \"نام \\u003cali\\u003e \\u0026 co\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');

  // An existing file keeps its permission and its inode (no rename).
  ::chmod(p.c_str(), 0640);
  // The rewrite must keep the 0640 set by chmod and the same inode, so the file is rewritten in
  // place rather than replaced.
  ino_t before = st.st_ino;
  c.Nickname = "x";
  writeConfigFile(p, c);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_ino, before);

  Config back = defaultConfig();
  loadConfigFile(p, back);
  EXPECT_EQ(back.Nickname, "x");
  fs::remove_all(dir);
}

TEST(ConfigFile, TrailingSlashes) {
  EXPECT_EQ(trimTrailingSlashes("https://r.example//"), "https://r.example");
  // Only trailing slashes go, so an all-slash input ends up empty.
  EXPECT_EQ(trimTrailingSlashes("///"), "");
  EXPECT_EQ(trimTrailingSlashes("https://r.example/a"), "https://r.example/a");
}

}  // namespace
}  // namespace quorlen

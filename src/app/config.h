#pragma once
// The six saved settings and the file that keeps them between runs.
#include <string>
#include <string_view>

namespace quorlen {

struct Config {
  std::string Registry;
  std::string Token;
  std::string Username;
  std::string Nickname;
  std::string Server = "auto";
  std::string Region;
};

// Defaults: the build's registry URL, server "auto", the rest empty.
Config defaultConfig();

// The file's path under the user's configuration folder (created, with its
// parents, mode 0700; failures ignored). `getenv` is injectable for tests.
std::string configPath();
std::string configPathFrom(const char* xdgConfigHome, const char* home);

// Decodes `text` over `cfg`: string values replace fields, null and missing
// keys leave them, a wrong-typed key leaves its field, invalid text changes nothing.
void loadConfigText(std::string_view text, Config& cfg);
// Reads the file at `path` over `cfg`; an unreadable file changes nothing.
void loadConfigFile(const std::string& path, Config& cfg);
// The file format: all six keys in order, two-space indent, no final newline.
std::string encodeConfig(const Config& cfg);
// Writes in place (create 0600 or truncate); failures ignored.
void writeConfigFile(const std::string& path, const Config& cfg);

// Removes every trailing '/'.
std::string trimTrailingSlashes(std::string_view s);

}  // namespace quorlen

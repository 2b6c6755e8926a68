#pragma once
// The program's three command-line flags.
#include <string>
#include <vector>

namespace quorlen {

struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string registry;
  bool noBrowser = false;
};

struct FlagsOutcome {
  enum class Kind { Run, Help, Refused } kind = Kind::Run;
  Flags flags;
  std::string complaint;  // for Refused: one line, without the usage text
};

// Single or double dash, "-flag=value" and "-flag value", "-no-browser=true|false";
// parsing stops at the first argument that is not a flag or after "--".
FlagsOutcome parseFlags(const std::vector<std::string>& args);

// The flag list with help texts and defaults.
std::string flagUsage(const std::string& program);

}  // namespace quorlen

/*
 * Parses the command line by hand in the style of a standard flag package: a leading run of -flag
 * or --flag arguments, each with an inline "=value" or, for -listen and -registry, the next
 * argument as its value. Help and the first bad flag end parsing with an outcome at once.
 */
#include "app/flags.h"

#include "quorlen/build_config.h"

namespace quorlen {
namespace {

// Accepts exactly the twelve listed spellings; anything else, such as "yes" or an empty text, is a
// parse error.
bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string flagUsage(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  u += "  -listen string\n        local GUI listen address (loopback only) (default \"127.0.0.1:0\")\n";
  u += "  -no-browser\n        do not open the browser automatically\n";
  u += "  -registry string\n        registry URL (default " + std::string(build::kDefaultRegistry) + ")\n";
  return u;
}

FlagsOutcome parseFlags(const std::vector<std::string>& args) {
  FlagsOutcome out;
  auto refuse = [&](std::string why) {
    out.kind = FlagsOutcome::Kind::Refused;
    out.complaint = std::move(why);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-", an empty argument or any word without a leading dash stops parsing, and
    // everything after it is left unread.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=1", whose body starts with '-' or '='.
    if (body.empty() || body[0] == '-' || body[0] == '=') return refuse("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.kind = FlagsOutcome::Kind::Help;
      return out;
    }
    // -no-browser takes a value only after '='; "-no-browser false" sets it true, then parsing
    // stops at "false", which has no dash.
    if (name == "no-browser") {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return refuse("invalid boolean value \"" + value + "\" for -no-browser: parse error");
      out.flags.noBrowser = v;
      continue;
    }
    if (name != "listen" && name != "registry") return refuse("flag provided but not defined: -" + name);
    if (!hasValue) {
      // "-listen" as the last argument is refused, while "-listen -x" takes "-x" as the address
      // without checking it.
      if (i + 1 >= args.size()) return refuse("flag needs an argument: -" + name);
      value = args[++i];
    }
    (name == "listen" ? out.flags.listen : out.flags.registry) = value;
  }
  return out;
}

}  // namespace quorlen

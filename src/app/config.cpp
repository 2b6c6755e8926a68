/*
 * Locates, reads and writes the JSON file holding the six Config settings. configPath derives the
 * path from XDG_CONFIG_HOME or HOME and creates the folder; loadConfigFile reads the text and
 * loadConfigText decodes it over an existing Config, so defaults from defaultConfig survive absent
 * keys. encodeConfig writes all six keys in a fixed order and writeConfigFile puts that text on
 * disk.
 */
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorlen/build_config.h"
#include "util/json.h"

namespace quorlen {

namespace json {
// Maps JSON keys to Config fields for json::decode; encodeConfig writes the same keys by hand, so
// a new setting must be added in both places.
template <>
struct Fields<Config> {
  static constexpr auto list = std::make_tuple(
      field("registry", &Config::Registry), field("token", &Config::Token), field("username", &Config::Username),
      field("nickname", &Config::Nickname), field("server", &Config::Server), field("region", &Config::Region));
};
}  // namespace json

Config defaultConfig() {
  Config c;
  c.Registry = build::kDefaultRegistry;
  return c;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// E.g. XDG_CONFIG_HOME unset and HOME "/home/u/" give "/home/u/.config/quorlen/config.json"; a
// relative XDG_CONFIG_HOME such as "cfg" gives base ".", which lexically_normal reduces to
// "quorlen/config.json" in the working folder.
std::string configPathFrom(const char* xdgConfigHome, const char* home) {
  namespace fs = std::filesystem;
  std::string base;
  std::string xdg = xdgConfigHome ? xdgConfigHome : "";
  std::string h = home ? home : "";
  if (!xdg.empty()) {
    // A relative XDG_CONFIG_HOME is not trusted as a configuration folder.
    base = xdg[0] == '/' ? xdg : ".";
  } else if (!h.empty()) {
    base = (fs::path(h) / ".config").string();
  } else {
    base = ".";
  }
  fs::path dir = (fs::path(base) / "quorlen").lexically_normal();
  std::string d = dir.string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/config.json";
}

namespace {
// Creates each prefix ending before a '/', then the whole path; e.g. "/a/b" tries "/a", then
// "/a/b". Searching from pos + 1 skips a leading '/', and mkdir failing on an existing level is
// ignored.
void mkdirAll(const std::string& dir) {
  // Every missing level gets 0700, as the folder itself does.
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (!cur.empty()) ::mkdir(cur.c_str(), 0700);
  }
}
}  // namespace

std::string configPath() {
  std::string path = configPathFrom(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  // Only the folder is created here; the file itself is created by the first writeConfigFile.
  mkdirAll(path.substr(0, path.rfind('/')));
  return path;
}

void loadConfigText(std::string_view text, Config& cfg) {
  auto v = json::parseAll(text);
  if (!v) return;
  // A top-level array, string or number is ignored outright; only an object or null goes on to
  // decoding.
  if (v->kind != json::Value::Kind::Object && !v->isNull()) return;
  // Decoding goes into a copy so cfg is replaced by one assignment at the end.
  Config next = cfg;
  // A wrong-typed key leaves its own field; the others still apply.
  (void)json::decode(*v, next);
  cfg = std::move(next);
}

void loadConfigFile(const std::string& path, Config& cfg) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // Only a hard stream error aborts; a partly read file is not otherwise detected here.
  if (in.bad()) return;
  loadConfigText(ss.str(), cfg);
}

std::string encodeConfig(const Config& cfg) {
  json::Writer w(true, "  ");
  w.beginObject();
  w.key("registry");
  w.string(cfg.Registry);
  w.key("token");
  w.string(cfg.Token);
  w.key("username");
  w.string(cfg.Username);
  w.key("nickname");
  w.string(cfg.Nickname);
  w.key("server");
  w.string(cfg.Server);
  w.key("region");
  w.string(cfg.Region);
  w.endObject();
  return w.take();
}

void writeConfigFile(const std::string& path, const Config& cfg) {
  std::string data = encodeConfig(cfg);
  // Truncates in place, so mode 0600 applies only when the file is created; an existing file keeps
  // whatever mode it has.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = data.data();
  size_t left = data.size();
  // Loops because write may store fewer bytes than asked; EINTR retries, and any other error
  // abandons the remaining bytes.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace quorlen

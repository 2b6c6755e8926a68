#include "service/directory.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "service/http_json.h"
#include "util/quote.h"
#include "util/urlescape.h"

namespace quorlen {
namespace {

// A refresh measures all servers at once; a list longer than this is
// measured this many at a time so that a huge reply cannot exhaust threads.
constexpr size_t kMaxMeasurers = 64;

Result<std::chrono::nanoseconds> ping(const PingFunc& f, const std::string& hostPort) {
  return f ? f(hostPort) : pingData(hostPort);
}

void measureAll(std::vector<api::ServerInfo>& list, const PingFunc& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < list.size();) {
      // Each entry is written by its own measurer only; nobody else sees the list yet.
      auto best = ping(f, list[i].DataAddr);
      if (best) list[i].RTTms = rttMillis(*best);
    }
  };
  std::vector<std::jthread> workers;
  const size_t n = std::min(list.size(), kMaxMeasurers);
  workers.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the measurers already running share the rest
    }
  }
  if (workers.empty()) work();
}

// Measured servers first, fastest first; unmeasured ones after them. Stable,
// so equal times keep the registry's order.
void sortByRtt(std::vector<api::ServerInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const api::ServerInfo& a, const api::ServerInfo& b) {
    if ((a.RTTms == 0) != (b.RTTms == 0)) return b.RTTms == 0;
    return a.RTTms < b.RTTms;
  });
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point that starts at s[i] and its length; invalid bytes are one
// byte long and never white space.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = decodeAt(s, 0);
    if (!isUnicodeSpace(c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the first byte of the last code point (at most 4 bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decodeAt(s, start);
    if (start + len != s.size() || !isUnicodeSpace(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

Result<std::optional<std::vector<api::ServerInfo>>> refreshServers(DirectoryStore& store, const PingFunc& f) {
  const std::string registry = store.settings().registry;
  api::ServerList reply;
  if (Error e = httpJSON("GET", registry + "/v1/servers", "", nullptr, &reply)) return e;
  if (reply.Servers) {
    measureAll(*reply.Servers, f);
    sortByRtt(*reply.Servers);
  }
  store.store(reply.Servers);
  return std::move(reply.Servers);
}

std::optional<api::ServerInfo> serverByID(DirectoryStore& store, const std::string& id, const PingFunc& f) {
  if (auto hit = store.find(id)) return hit;
  if (!refreshServers(store, f)) return std::nullopt;
  return store.find(id);
}

Result<api::ServerInfo> chosenServer(DirectoryStore& store, const PingFunc& f) {
  const DirectorySettings s = store.settings();
  if (!s.server.empty() && s.server != "auto") {
    if (auto hit = serverByID(store, s.server, f)) return *hit;
    return Error::New("server " + quoteString(s.server) + " is not available");
  }
  std::string url = s.registry + "/v1/servers/suggest?n=3";
  if (!s.region.empty()) url += "&region=" + queryEscape(s.region);
  api::ServerList reply;
  if (Error e = httpJSON("GET", url, "", nullptr, &reply)) return e;
  if (!reply.Servers || reply.Servers->empty()) {
    return Error::New("the registry has no available servers right now");
  }
  // Measured one after another; only a strictly shorter time displaces the
  // best, so ties and silence both favour the registry's order.
  const std::vector<api::ServerInfo>& servers = *reply.Servers;
  size_t best = 0;
  std::chrono::nanoseconds bestTime(int64_t{1} << 62);
  for (size_t i = 0; i < servers.size(); ++i) {
    auto t = ping(f, servers[i].DataAddr);
    if (t && *t < bestTime) {
      best = i;
      bestTime = *t;
    }
  }
  return servers[best];
}

std::pair<std::string, std::string> splitShareCode(std::string_view code) {
  code = trimUnicodeSpace(code);
  const auto dot = code.rfind('.');
  if (dot == std::string_view::npos) return {std::string(), std::string(code)};
  return {std::string(code.substr(0, dot)), std::string(code.substr(dot + 1))};
}

}  // namespace quorlen

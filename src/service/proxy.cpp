/*
 * Decides, per request URL, whether a service call goes through a proxy and which one.
 * proxySettingsFrom gathers the proxy variables through a supplied lookup function. proxyFor
 * parses the URL with libcurl's URL API, picks the https or http proxy by scheme, then sends
 * loopback hosts and hosts matched by listedInNoProxy direct. Every IP is held in one 16-byte
 * form, IPv4 as v4-mapped IPv6, so a single prefix comparison serves both families.
 * noProxyForRedirects builds the list handed to the library for later hops.
 */
#include "service/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace quorlen {
namespace {

using Ip = std::array<unsigned char, 16>;  // IPv4 held as ::ffff:a.b.c.d

std::optional<Ip> parseIp(std::string_view s) {
  std::string z(s);
  Ip ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  static constexpr Ip prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(ip.begin(), ip.begin() + 12, prefix.begin());
}

// Compares the leading `bits` bits a byte at a time, masking the last partial byte: 20 bits
// compares bytes 0 and 1 whole and byte 2 under 0xf0. A length of 0 matches any address.
bool prefixMatch(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Only a matching pair is removed: "[::1]" becomes "::1", while "[::1" stays as it is.
std::string_view stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Splits "host:port" / "[v6]:port"; no port gives an empty port.
void splitHostPort(std::string_view p, std::string_view& host, std::string_view& port) {
  // A bracketed host keeps its brackets here and callers strip them. Text with several colons and
  // no brackets, such as a bare IPv6 address, is taken whole as the host, with no port.
  host = p;
  port = {};
  if (!p.empty() && p.front() == '[') {
    auto close = p.find(']');
    if (close != std::string_view::npos && close + 1 < p.size() && p[close + 1] == ':') {
      host = p.substr(0, close + 1);
      port = p.substr(close + 2);
    }
    return;
  }
  auto colon = p.rfind(':');
  if (colon != std::string_view::npos && p.find(':') == colon) {  // one colon: host:port
    host = p.substr(0, colon);
    port = p.substr(colon + 1);
  }
}

// Whether host:port is listed in the no-proxy text: "*"; an IP or CIDR; an IP
// with port; a domain, which also covers its sub-domains; ".domain" or
// "*.domain", which cover only sub-domains; each optionally with ":port".
bool listedInNoProxy(std::string_view noProxy, const std::string& host, std::string_view port) {
  // nullopt for host names, so IP and CIDR entries can then never match.
  const auto hostIp = parseIp(host);
  size_t start = 0;
  // The `<=` lets the text after the last comma be read: "a,b" yields "a", then "b". An empty list
  // yields one empty entry, which is skipped.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = lower(trimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      const std::string bitsText = entry.substr(slash + 1);
      if (!net || !hostIp || bitsText.empty() || bitsText.size() > 3 ||
          !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      int bits = std::atoi(bitsText.c_str());
      const bool v4 = entry.find(':') == std::string::npos;
      if (v4) {
        if (bits > 32) continue;
        bits += 96;
      } else if (bits > 128) {
        continue;
      }
      if (prefixMatch(*net, *hostIp, bits)) return true;
      continue;
    }
    std::string_view phost, pport;
    splitHostPort(entry, phost, pport);
    phost = stripBrackets(phost);
    if (phost.empty()) continue;
    // An IP entry matches only the exact address, and only on its port when the entry names one.
    if (auto ip = parseIp(phost)) {
      if (hostIp && *ip == *hostIp && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com", which covers sub-domains only; "example.com" is
    // stored as ".example.com" but also matches the host itself. So it matches "api.example.com"
    // and "example.com", never "badexample.com".
    std::string domain(phost);
    if (domain.rfind("*.", 0) == 0) domain.erase(0, 1);
    const bool matchHost = domain.front() != '.';
    if (matchHost) domain.insert(0, ".");
    const bool suffix = host.size() >= domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
    if ((suffix || (matchHost && host == std::string_view(domain).substr(1))) && (pport.empty() || pport == port)) {
      return true;
    }
  }
  return false;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Holds a string that libcurl allocated for curl_url_get and releases it with curl_free when the
// holder goes out of scope.
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

}  // namespace

// The first non-empty spelling wins, so an empty HTTP_PROXY falls back to http_proxy. cgi is set
// only when REQUEST_METHOD is non-empty.
ProxySettings proxySettingsFrom(const GetEnv& getenv) {
  auto any = [&](const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
      const char* v = getenv(name);
      if (v && *v) return std::string(v);
    }
    return std::string();
  };
  ProxySettings s;
  s.httpProxy = any("HTTP_PROXY", "http_proxy");
  s.httpsProxy = any("HTTPS_PROXY", "https_proxy");
  s.noProxy = any("NO_PROXY", "no_proxy");
  const char* cgi = getenv("REQUEST_METHOD");
  s.cgi = cgi && *cgi;
  return s;
}

ProxySettings proxySettingsFromEnvironment() {
  return proxySettingsFrom([](const char* name) { return std::getenv(name); });
}

// Takes bracketed or bare hosts; "localhost" in any letter case, any IPv4 127.x.y.z (also written
// ::ffff:127.x.y.z), and ::1.
bool isLoopbackHost(std::string_view host) {
  host = stripBrackets(host);
  if (lower(host) == "localhost") return true;
  auto ip = parseIp(host);
  if (!ip) return false;
  static constexpr Ip v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (isV4(*ip) && (*ip)[12] == 127) || *ip == v6Loopback;
}

std::string proxyFor(const ProxySettings& s, std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "";
  CurlStr scheme, host, port;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return "";
  }
  const std::string sch = lower(scheme.p);
  std::string proxy;
  if (sch == "https") {
    proxy = s.httpsProxy;
  } else if (sch == "http" && !s.cgi) {
    proxy = s.httpProxy;
  }
  if (proxy.empty()) return "";
  // Lower-cased and unbracketed, so the no-proxy comparison ignores case.
  const std::string h = lower(stripBrackets(host.p));
  if (isLoopbackHost(h)) return "";
  if (listedInNoProxy(s.noProxy, h, port.p)) return "";
  return proxy;
}

std::string noProxyForRedirects(const ProxySettings& s) {
  std::string out = "localhost,127.0.0.0/8,::1";
  if (!s.noProxy.empty()) out += "," + s.noProxy;
  return out;
}

}  // namespace quorlen

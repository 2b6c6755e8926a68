#pragma once
// Which proxy a service call goes through. The usual environment variables are
// read in both spellings (upper case first), because the HTTP library alone
// would ignore HTTP_PROXY and would send loopback traffic to a proxy; here
// loopback addresses and "localhost" always go direct.
#include <functional>
#include <string>
#include <string_view>

namespace quorlen {

struct ProxySettings {
  std::string httpProxy;   // for http:// URLs
  std::string httpsProxy;  // for https:// URLs
  std::string noProxy;     // comma-separated hosts, domains, IPs, CIDRs, "*"
  bool cgi = false;        // running as a CGI program: HTTP_PROXY is not trusted
};

using GetEnv = std::function<const char*(const char*)>;

// HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy and
// REQUEST_METHOD, the upper-case name winning when both are set and non-empty.
ProxySettings proxySettingsFrom(const GetEnv& getenv);
ProxySettings proxySettingsFromEnvironment();

// The proxy URL for a request to `url`, or "" to go direct. Unparsable URLs
// go direct (the request itself then fails on the URL).
std::string proxyFor(const ProxySettings& s, std::string_view url);

// True for "localhost" and IP literals in 127.0.0.0/8, ::1 or ::ffff:127.0.0.0/104.
bool isLoopbackHost(std::string_view host);

// The no-proxy list handed to the HTTP library for redirect hops: the
// configured list plus the loopback names, so a redirect to loopback stays direct.
std::string noProxyForRedirects(const ProxySettings& s);

}  // namespace quorlen

// Proxy choice from the environment, and calls made through a proxy. Every
// connection stays on loopback: the proxy is a fake on 127.0.0.1, and the
// made-up host name is pinned to 127.0.0.1 so that a call that wrongly goes
// direct lands on a second fake instead of the network.
#include "service/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "api/servers.h"
#include "fakeservice/fake_service.h"
#include "service/http_json.h"

namespace quorlen {
namespace {

using fake::FakeService;
using fake::Reply;

// Wraps a fixed map as a GetEnv lookup, and unset names give nullptr as getenv does. The map sits
// behind a shared_ptr, so every copy of the returned callable shares one map, and the c_str
// pointers it hands out stay valid while any copy lives.
GetEnv envOf(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

TEST(ProxySettings, BothSpellingsUpperCaseFirst) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string http, https, no;
    bool cgi;
  };
  // Each row reads: environment, expected HTTP, HTTPS and no-proxy values, and cgi. The upper-case
  // name wins when both spellings are set. An empty upper-case value counts as unset, so the third
  // row falls back to http_proxy. The mere presence of REQUEST_METHOD sets cgi.
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://up:1", "", "", false},
      {{{"http_proxy", "http://low:1"}}, "http://low:1", "", "", false},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://low:1", "", "", false},
      {{{"HTTPS_PROXY", "http://s:3"}, {"https_proxy", "http://t:3"}}, "", "http://s:3", "", false},
      {{{"https_proxy", "http://t:3"}, {"no_proxy", "a.test"}}, "", "http://t:3", "a.test", false},
      {{{"NO_PROXY", "b.test"}, {"no_proxy", "a.test"}, {"REQUEST_METHOD", "GET"}}, "", "", "b.test", true},
  };
  for (const Case& c : cases) {
    ProxySettings s = proxySettingsFrom(envOf(c.env));
    EXPECT_EQ(s.httpProxy, c.http);
    EXPECT_EQ(s.httpsProxy, c.https);
    EXPECT_EQ(s.noProxy, c.no);
    EXPECT_EQ(s.cgi, c.cgi);
  }
}

TEST(ProxyFor, LoopbackNoProxyAndSchemes) {
  ProxySettings s;
  s.httpProxy = "http://hp:8080";
  s.httpsProxy = "http://sp:8443";
  // Entries carry stray spaces around commas. As the cases show, a bare name matches itself and
  // its subdomains, and a leading "." or "*." matches subdomains only. An entry with a port
  // matches only that port, so [2001:db8::1]:443 covers https (default 443) but not plain http
  // (80).
  s.noProxy = " skip.test, .only-sub.test ,*.star.test, ported.test:8080, 10.1.0.0/16, 192.0.2.7, [2001:db8::1]:443";
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://registry.test/v1/servers", "http://hp:8080"},
      {"https://registry.test/v1/servers", "http://sp:8443"},
      {"http://127.0.0.1:9000/v1/join", ""},
      {"https://127.9.9.9/v1/join", ""},
      {"http://localhost:9000/x", ""},
      {"http://LOCALHOST:9000/x", ""},
      {"http://[::1]:9000/x", ""},
      {"http://[::ffff:127.0.0.1]:9000/x", ""},
      {"http://skip.test/x", ""},
      {"http://a.skip.test/x", ""},
      {"http://noskip.test/x", "http://hp:8080"},
      {"http://only-sub.test/x", "http://hp:8080"},
      {"http://a.only-sub.test/x", ""},
      {"http://star.test/x", "http://hp:8080"},
      {"http://a.star.test/x", ""},
      {"http://ported.test:8080/x", ""},
      {"http://ported.test/x", "http://hp:8080"},
      {"http://10.1.200.3/x", ""},
      {"http://10.2.0.1/x", "http://hp:8080"},
      {"http://192.0.2.7:81/x", ""},
      {"https://[2001:db8::1]/x", ""},
      {"http://[2001:db8::1]/x", "http://hp:8080"},
      {"not a url", ""},
  };
  // Every loopback form (127/8, localhost in any case, ::1, IPv4-mapped loopback) goes direct
  // without being listed in noProxy. A string that does not parse as a URL also gets "" and so
  // goes direct.
  for (const Case& c : cases) EXPECT_EQ(proxyFor(s, c.url), c.want) << c.url;

  // A lone "*" sends every URL direct. With cgi set, the HTTP proxy is dropped but the HTTPS one
  // is still used.
  ProxySettings all = s;
  all.noProxy = "*";
  EXPECT_EQ(proxyFor(all, "https://registry.test/"), "");
  ProxySettings cgi = s;
  cgi.cgi = true;
  EXPECT_EQ(proxyFor(cgi, "http://registry.test/"), "");
  EXPECT_EQ(proxyFor(cgi, "https://registry.test/"), "http://sp:8443");
}

// The two fakes answer the same path with different versions, 1 from the proxy and 2 from the
// origin, so the decoded Version tells which one served a call.
class ProxiedCalls : public ::testing::Test {
 protected:
  FakeService proxy;   // answers whatever comes through it
  FakeService origin;  // where a direct call to the made-up name would land

  void SetUp() override {
    proxy.on("GET", "/v1/servers", Reply::json(R"({"version":1})"));
    origin.on("GET", "/v1/servers", Reply::json(R"({"version":2})"));
  }

  // The URL uses origin's port, so a call that goes direct reaches origin through the resolve pin
  // below.
  std::string pinnedUrl() const { return "http://registry.quorlen.test:" + std::to_string(origin.port()) + "/v1/servers"; }

  HttpClient clientWith(std::map<std::string, std::string> env) {
    HttpClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.proxy = proxySettingsFrom(envOf(std::move(env)));
    o.resolve = {"registry.quorlen.test:" + std::to_string(origin.port()) + ":127.0.0.1"};
    return HttpClient(std::move(o));
  }
};

TEST_F(ProxiedCalls, ProxyInEitherSpellingIsUsed) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    // Both spellings run against the same proxy fake. Without clearing, the second pass would see
    // two requests.
    proxy.clearRequests();
    HttpClient client = clientWith({{name, proxy.url()}});
    api::ServerList list;
    ASSERT_FALSE(httpJSON(client, "GET", pinnedUrl(), "", nullptr, &list));
    EXPECT_EQ(list.Version, 1);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // A proxied request carries the absolute URL as its target, not just the path. That shows the
    // client spoke to the proxy in proxy form.
    EXPECT_EQ(reqs[0].target, pinnedUrl());
  }
  EXPECT_EQ(origin.requests().size(), 0u);
}

TEST_F(ProxiedCalls, LoopbackAndNoProxyGoDirect) {
  // "quorlen.test" in NO_PROXY covers registry.quorlen.test as a subdomain. The next two calls are
  // loopback, once by address and once by name, and bypass the proxy even though NO_PROXY does not
  // list them.
  HttpClient client = clientWith({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "quorlen.test"}});
  api::ServerList list;
  ASSERT_FALSE(httpJSON(client, "GET", pinnedUrl(), "", nullptr, &list));
  EXPECT_EQ(list.Version, 2);
  ASSERT_FALSE(httpJSON(client, "GET", origin.url() + "/v1/servers", "", nullptr, &list));
  EXPECT_EQ(list.Version, 2);
  ASSERT_FALSE(httpJSON(client, "GET", "http://localhost:" + std::to_string(origin.port()) + "/v1/servers", "", nullptr,
                        &list));
  EXPECT_EQ(list.Version, 2);
  EXPECT_EQ(proxy.requests().size(), 0u);
  EXPECT_EQ(origin.requests().size(), 3u);
}

}  // namespace
}  // namespace quorlen

#pragma once
// A small blocking HTTP/1.1 client for the tests (one connection per call).
#include <string>
#include <utility>
#include <vector>

namespace quorlen::refsvc::testing {

struct HttpReply {
  int status = 0;  // 0: no reply (the error says why)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;
  std::string header(const std::string& name) const;
};

// `url` is "http://host:port/path?query".
HttpReply httpCall(const std::string& method, const std::string& url, const std::string& body = "",
                   const std::string& bearer = "", const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace quorlen::refsvc::testing

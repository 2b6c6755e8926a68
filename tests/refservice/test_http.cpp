/*
 * Implements the blocking test HTTP client. httpCall splits a plain http URL into host, port and
 * target, opens one TCP connection with Boost.Beast, sends a single request and reads one response
 * into an HttpReply. Exceptions from connecting, reading or parsing end up as text in the reply's
 * error field, with status left at 0.
 */
#include "test_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace quorlen::refsvc::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

std::string HttpReply::header(const std::string& name) const {
  // Scans the headers in arrival order and returns the first case-insensitive match, so an absent
  // header and an empty value both give "".
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

HttpReply httpCall(const std::string& method, const std::string& url, const std::string& body,
                   const std::string& bearer, const std::vector<std::pair<std::string, std::string>>& extra) {
  HttpReply out;
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0) {
    out.error = "not an http URL";
    return out;
  }
  auto slash = url.find('/', prefix.size());
  std::string hostPort = url.substr(prefix.size(), slash - prefix.size());
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  // The port is whatever follows the last colon of hostPort.
  auto colon = hostPort.rfind(':');
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  try {
    boost::asio::io_context io;
    tcp::resolver resolver{io};
    beast::tcp_stream stream{io};
    stream.connect(resolver.resolve(host, port));
    // Sets 10-second receive and send timeouts on the blocking socket, so a stalled server makes
    // the read or write throw.
    timeval tv{10, 0};  // every call is bounded
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, hostPort);
    req.set(http::field::content_type, "application/json");
    if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
    for (const auto& [k, v] : extra) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    beast::error_code wec;
    // The write error stays in wec instead of throwing, so an early answer is still read.
    http::write(stream, req, wec);  // a server may answer before taking the whole body
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A HEAD reply announces a length but carries no body, so the parser must not wait for one.
    parser.skip(method == "HEAD");
    // 16 << 20 is 16 MiB; a larger body makes the read throw.
    parser.body_limit(16 << 20);
    http::read(stream, buf, parser);
    auto& res = parser.get();
    out.status = res.result_int();
    out.body = res.body();
    // Copies every field, duplicates included.
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    beast::error_code ec;
    // The shutdown error is discarded so teardown cannot spoil a reply that was already read.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace quorlen::refsvc::testing

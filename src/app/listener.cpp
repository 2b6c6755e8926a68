/*
 * Opens the control API's listening socket from a host:port text. splitHostPort separates the
 * parts, getaddrinfo resolves them with a numeric port, and the candidates are tried with one
 * preferred address first. The first that binds and listens is returned with its bound address as
 * numeric text and a loopback flag.
 */
#include "app/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorlen {
namespace {

// Bracketed hosts keep their inner colons; unbracketed hosts may contain none. E.g. "[::1]:0"
// gives "::1" and "0", ":8080" gives an empty host, and "::1:0" is refused for too many colons.
Error splitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return Error::New("missing ']' in address");
    if (close + 1 >= s.size() || s[close + 1] != ':') return Error::New("missing port in address");
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return {};
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return Error::New("missing port in address");
  host = s.substr(0, colon);
  if (host.find(':') != std::string::npos) return Error::New("too many colons in address");
  port = s.substr(colon + 1);
  return {};
}

std::string numericText(const sockaddr_storage& ss, bool& loopback) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    in_addr v4;
    std::memcpy(&v4, a->sin6_addr.s6_addr + 12, 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin6_port));
  }
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

}  // namespace

Result<Listener> openListener(const std::string& hostPort) {
  const std::string ctx = "listen tcp " + hostPort;
  std::string host, port;
  if (Error e = splitHostPort(hostPort, host, port)) return wrap(ctx, e);
  // An empty port, as in "localhost:", asks for any free port, just like ":0".
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // EAI_SYSTEM means the cause is in errno rather than in gai_strerror.
  if (rc != 0) return wrap(ctx, Error::New(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));

  // IPv4 first, as a name such as localhost usually means 127.0.0.1; with no
  // host, the dual-stack wildcard.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (!pick) pick = res;

  // The chosen address goes first and every other result follows in resolver order, so each
  // candidate is tried exactly once.
  std::vector<const addrinfo*> order{pick};
  for (const addrinfo* ai = res; ai; ai = ai->ai_next)
    if (ai != pick) order.push_back(ai);

  // err keeps only the latest failure, and that is the one reported when every candidate fails.
  Error err;
  for (const addrinfo* ai : order) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      err = errnoError(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = wrap("bind", errnoError(errno));
      continue;
    }
    if (::listen(fd.get(), 128) != 0) {
      err = wrap("listen", errnoError(errno));
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    Listener l;
    l.addrText = numericText(ss, l.loopback);
    l.fd = std::move(fd);
    ::freeaddrinfo(res);
    return l;
  }
  ::freeaddrinfo(res);
  return wrap(ctx, err ? err : Error::New("no usable address"));
}

}  // namespace quorlen

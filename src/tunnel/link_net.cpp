/*
 * Network helpers for dialing the data link: address splitting, name resolution, and UDP and TCP
 * socket set-up. resolve turns a HostPort into IPv4 and IPv6 socket addresses, with errors phrased
 * as "dial <net>: lookup <host>: <cause>". dialUdp connects a datagram socket to the first address
 * and enlarges its buffers. dialTcp tries each address in order, with a non-blocking connect
 * bounded by connectWithin, dividing the remaining time among them. Sockets come back non-blocking
 * and close-on-exec.
 */
#include "tunnel/link_net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quorlen {
namespace {

// Receive and send buffer of the DTLS socket, as the relay has on its side.
constexpr int kUdpSocketBuffer = 2 << 20;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// AI_ADDRCONFIG limits answers to the families this machine has addresses for. Families other than
// IPv4 and IPv6 are skipped, the resolver's order is kept, and an empty list is an error.
Result<std::vector<SockAddr>> resolve(const HostPort& hp, int socktype, std::string_view net) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // An empty host means the local machine, as a dialer reads it.
  const char* host = hp.host.empty() ? nullptr : hp.host.c_str();
  int rc = ::getaddrinfo(host, hp.port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the resolver's code.
    std::string why = rc == EAI_SYSTEM ? errnoError(errno).text() : gai_strerror(rc);
    return Error::New("dial " + std::string(net) + ": lookup " + hp.host + ": " + why);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> own(res);
  std::vector<SockAddr> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    SockAddr s;
    std::memcpy(&s.ss, a->ai_addr, a->ai_addrlen);
    s.len = a->ai_addrlen;
    out.push_back(s);
  }
  if (out.empty()) return Error::New("dial " + std::string(net) + ": lookup " + hp.host + ": no suitable address");
  return out;
}

// Truncated toward zero and negative once t has passed: 1.5 ms left reads as 1. Callers treat 0 or
// less as out of time.
int64_t msUntil(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
}

// Connects fd to a within timeoutMs; the errno-style error of the attempt.
Error connectWithin(int fd, const SockAddr& a, int64_t timeoutMs) {
  // A connect may complete at once; otherwise only EINPROGRESS leads to waiting.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) == 0) return {};
  if (errno != EINPROGRESS) return errnoError(errno);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int64_t left = msUntil(end);
    if (left <= 0) return errTimeout;
    pollfd p{fd, POLLOUT, 0};
    // The wait is capped at 1<<30 ms so that it fits poll's int. The loop repeats only after
    // EINTR.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno);
    }
    if (n == 0) return errTimeout;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // SO_ERROR carries the outcome of the asynchronous connect once the socket turns writable.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return errnoError(errno);
    if (soErr != 0) return errnoError(soErr);
    return {};
  }
}

}  // namespace

// The last colon separates the port. "[::1]:80" gives host "::1" and port "80"; "::1:80" fails
// with too many colons; "[::1]" fails with a missing port, because its last colon lies inside the
// brackets. "host:" gives an empty port and ":80" an empty host, both accepted.
Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](const char* why) { return Error::New("address " + std::string(addr) + ": " + why); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 != colon) return bad(close + 1 == addr.size() ? "missing port in address" : "unexpected text after ']'");
    hp.host = std::string(addr.substr(1, close - 1));
  } else {
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  hp.port = std::string(addr.substr(colon + 1));
  if (hp.host.find_first_of("[]") != std::string::npos || hp.port.find_first_of("[]") != std::string::npos)
    return bad("unexpected bracket in address");
  return hp;
}

// Bracketed text is not a literal here: "[::1]" gives false. The in6_addr buffer is large enough
// for either family.
bool isIpLiteral(std::string_view host) {
  std::string h(host);
  in6_addr buf{};
  return ::inet_pton(AF_INET, h.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), &buf) == 1;
}

// IPv6 is bracketed so the text reads as host:port; other families give "?".
std::string formatSockAddr(const SockAddr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

// Only the first address is used; a failure there is not retried on the others.
Result<SockAddr> resolveUdp(const HostPort& hp) {
  auto all = resolve(hp, SOCK_DGRAM, "udp");
  if (!all) return all.error();
  return all->front();
}

Result<UniqueFd> dialUdp(const SockAddr& a) {
  UniqueFd fd(::socket(a.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return wrap("dial udp " + formatSockAddr(a), errnoError(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0)
    return wrap("dial udp " + formatSockAddr(a), errnoError(errno));
  // The relay sends in bursts while this client's reader waits for a core;
  // the default buffer (about 200 KiB) overflowed under load and every lost
  // record cost the tunnelled TCP a retransmission. Beyond the system's limit
  // only root gets the size asked for; either way a failure costs only
  // throughput.
  const int size = kUdpSocketBuffer;
  // The receive pair first, then the send pair; the plain option is tried only when the forced one
  // fails.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd.get(), SOL_SOCKET, force, &size, sizeof size) != 0)
      (void)::setsockopt(fd.get(), SOL_SOCKET, plain, &size, sizeof size);
  }
  return fd;
}

// label is set only on success. The error returned is that of the last address tried.
Result<UniqueFd> dialTcp(const HostPort& hp, SteadyTime deadline, std::string& label) {
  auto all = resolve(hp, SOCK_STREAM, "tcp");
  if (!all) return all.error();
  Error last;
  for (size_t i = 0; i < all->size(); ++i) {
    const SockAddr& a = (*all)[i];
    int64_t left = msUntil(deadline);
    // A spent deadline fails at once, naming the address that was about to be tried.
    if (left <= 0) return wrap("dial tcp " + formatSockAddr(a), errTimeout);
    // Later addresses keep a share of the time, but no attempt gets less than 2 s
    // unless less is left.
    int64_t share = left / static_cast<int64_t>(all->size() - i);
    // With 9 s left and three addresses the first gets 3000 ms; with 3 s left the share is 1000,
    // raised to 2000; with 1.5 s left it gets 1500.
    int64_t budget = std::min(left, std::max<int64_t>(share, 2000));
    UniqueFd fd(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = wrap("dial tcp " + formatSockAddr(a), errnoError(errno));
      continue;
    }
    if (Error err = connectWithin(fd.get(), a, budget)) {
      last = wrap("dial tcp " + formatSockAddr(a), err);
      continue;
    }
    label = "tcp " + formatSockAddr(a);
    return fd;
  }
  return last;
}

}  // namespace quorlen

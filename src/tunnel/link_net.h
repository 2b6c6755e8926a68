#pragma once
// The plain sockets under the data link: host and port texts, resolution, a
// connected UDP socket and a TCP connect bounded by a deadline.
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "tunnel/ssl_conn.h"
#include "util/fd.h"
#include "util/result.h"

namespace quorlen {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};
// "host:port" or "[v6 address]:port"; the port may be empty text only when given as such.
Result<HostPort> splitHostPort(std::string_view addr);
bool isIpLiteral(std::string_view host);

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};
std::string formatSockAddr(const SockAddr& a);  // "127.0.0.1:4000", "[::1]:4000"

// The first address the resolver gives for a UDP destination.
Result<SockAddr> resolveUdp(const HostPort& hp);
// A non-blocking UDP socket connected to a.
Result<UniqueFd> dialUdp(const SockAddr& a);
// A non-blocking TCP socket connected to one of the host's addresses, tried in
// the resolver's order, each given its share of the time left before deadline.
// label receives "tcp <address>" of the connection made.
Result<UniqueFd> dialTcp(const HostPort& hp, SteadyTime deadline, std::string& label);

}  // namespace quorlen

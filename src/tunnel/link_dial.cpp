// dialLink: the one place where the data link's transport is chosen.
// DTLS/UDP first; TLS/TCP when DTLS yields no working link, unless the server
// has already said over DTLS that it does not hold the session.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tunnel/link.h"
#include "tunnel/link_net.h"
#include "tunnel/pin.h"

namespace quorlen {
namespace {

using Clock = std::chrono::steady_clock;

// A DTLS link, or the reason there is none.
Result<std::unique_ptr<SslConn>> dialDtls(const HostPort& hp, const std::string& fingerprint, const LinkTimings& t) {
  auto addr = resolveUdp(hp);
  if (!addr) return addr.error();
  const auto deadline = Clock::now() + t.dtlsHandshake;
  auto fd = dialUdp(*addr);
  if (!fd) return fd.error();
  SslClientConfig cfg;
  cfg.mode = SslMode::Datagram;
  cfg.check = pin(fingerprint);
  cfg.requireExtendedMasterSecret = true;
  cfg.label = "udp " + formatSockAddr(*addr);
  return SslConn::clientHandshake(std::move(*fd), std::move(cfg), deadline);
}

Result<std::unique_ptr<SslConn>> dialTls(const Result<HostPort>& hp, const std::string& fingerprint,
                                         const LinkTimings& t) {
  if (!hp) return hp.error();
  const auto deadline = Clock::now() + t.tlsHandshake;
  std::string label;
  auto fd = dialTcp(*hp, deadline, label);
  if (!fd) return fd.error();
  // Keepalives and short packets leave at once. Set before the handshake so
  // that it profits too; a failure only costs latency.
  int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SslClientConfig cfg;
  cfg.mode = SslMode::Stream;
  cfg.check = pin(fingerprint);  // a fresh check for this handshake
  // As a TLS client does by default: a host name goes out as SNI, an address does not.
  if (!isIpLiteral(hp->host)) cfg.serverName = hp->host;
  cfg.label = std::move(label);
  return SslConn::clientHandshake(std::move(*fd), std::move(cfg), deadline);
}

}  // namespace

Result<std::shared_ptr<clink>> dialLink(const LinkGrant& join, const LinkTimings& t) {
  // Key, then session: nothing is dialled for a record that cannot authenticate.
  auto auth = buildAuth(join.session, join.key);
  if (!auth) return auth.error();

  auto hp = splitHostPort(join.dataAddr);
  if (hp) {
    // Any DTLS failure but an answer of type 5 leads to the TLS attempt; its
    // cause is not reported.
    if (auto conn = dialDtls(*hp, join.certSha256, t)) {
      std::shared_ptr<clink> l(new clink(std::move(*conn), false, "dtls", t.write));
      auto done = clink::authenticate(std::move(l), *auth, t.authReply);
      if (done || is(done.error(), errSessionUnknown)) return done;
    }
  }

  auto conn = dialTls(hp, join.certSha256, t);
  if (!conn) return wrap("cannot reach the server (DTLS/UDP and TLS/TCP both failed)", conn.error());
  std::shared_ptr<clink> l(new clink(std::move(*conn), true, "tls", t.write));
  return clink::authenticate(std::move(l), *auth, t.authReply);
}

}  // namespace quorlen

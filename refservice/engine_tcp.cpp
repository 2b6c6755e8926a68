// The TLS side: a listening TCP socket and one TlsLink per connection, all
// non-blocking on the endpoint's epoll.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "refservice/engine.h"

namespace quorlen::refsvc {

// Binds before listening; with cfg.port 0 the kernel picks the port, and getsockname below copies
// it into bindAddr, which openUdp also binds, so a UDP socket opened afterwards gets the same
// number.
Error Engine::openTcp() {
  UniqueFd fd(::socket(bindAddr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return wrap("open TCP socket", errnoError(errno));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Clearing IPV6_V6ONLY lets an IPv6 socket also accept IPv4 clients as mapped addresses.
  if (bindAddr.ss_family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bindAddr), bindLen) != 0)
    return wrap("bind TCP " + cfg.host + ":" + std::to_string(cfg.port), errnoError(errno));
  if (::listen(fd.get(), 128) != 0) return wrap("listen", errnoError(errno));
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &len) != 0) return wrap("getsockname", errnoError(errno));
  if (got.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&bindAddr)->sin6_port = reinterpret_cast<sockaddr_in6*>(&got)->sin6_port;
  else
    reinterpret_cast<sockaddr_in*>(&bindAddr)->sin_port = reinterpret_cast<sockaddr_in*>(&got)->sin_port;
  tcp = std::move(fd);
  return {};
}

void Engine::onAccept() {
  // At most 64 connections are taken per call; any still queued wait in the backlog.
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::accept4(tcp.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) return;
    if (tls.size() >= kMaxTls) continue;  // closed at once
    int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint64_t id = nextTlsId++;
    // The descriptor number is kept here because fd is moved into the link before epoll_ctl needs
    // it.
    const int raw = fd.get();
    auto made = TlsLink::make(tlsCtx.get(), std::move(fd), epoll.get(), id);
    if (!made) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id;
    // If registration fails, the link goes out of scope here and never enters the table.
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, raw, &ev) != 0) continue;
    auto& l = *made;
    l->startMs = l->lastRxMs = l->lastTxMs = now;
    tls.emplace(id, std::move(l));
    nTls.fetch_add(1);
  }
}

// Events for an id no longer in the table, or for a link already marked dead, are ignored.
void Engine::onTls(uint64_t id, uint32_t events) {
  auto it = tls.find(id);
  if (it == tls.end() || it->second->dead) return;
  TlsLink& l = *it->second;
  // Pending output is flushed first when the socket is writable; a failed flush kills the link.
  if ((events & EPOLLOUT) && !l.flush()) {
    kill(&l, false);
    return;
  }
  // A wake-up only for writability ends here, so lastRxMs is left alone.
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
  l.lastRxMs = now;
  const bool wasHandshake = l.phase == Phase::Handshake;
  if (!l.pull()) {
    kill(&l, false);
    return;
  }
  // handshakeMs is stamped by the event whose pull finishes the handshake.
  if (wasHandshake && l.phase != Phase::Handshake) l.handshakeMs = now;
  // Every whole buffered message is handed on; dead is checked again because onMessage may kill
  // the link.
  while (!l.dead) {
    const uint8_t* m = nullptr;
    size_t n = 0;
    ReadStatus s = l.next(m, n);
    if (s == ReadStatus::WouldBlock) return;
    if (s == ReadStatus::Closed) {
      kill(&l, false);
      return;
    }
    onMessage(l, m, n);
  }
}

}  // namespace quorlen::refsvc

// The DTLS side: one UDP socket, a stateless cookie listener for strangers
// and one SSL object per client that proved its address.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "refservice/engine.h"

namespace quorlen::refsvc {

Error Engine::openUdp() {
  UniqueFd fd(::socket(bindAddr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return wrap("open UDP socket", errnoError(errno));
  if (bindAddr.ss_family == AF_INET6) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Room for bursts: the relay may fall behind for a moment under load.
  int size = 4 << 20;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bindAddr), bindLen) != 0)
    return wrap("bind UDP " + cfg.host + ":" + std::to_string(cfg.port), errnoError(errno));
  udp = std::move(fd);
  if (listener.bio) listener.bio->fd = udp.get();
  return {};
}

Error Engine::newListener() {
  auto s = makeDtlsSlot(dtlsCtx.get(), udp.get(), &cookieSecret, &sendBatch);
  if (!s) return s.error();
  listener = std::move(*s);
  return {};
}

void Engine::onUdpReadable() {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  // What a burst makes the relay send leaves in one call once it is handled.
  sendBatch.setActive(true);
  struct Flush {
    SendBatch& b;
    ~Flush() {
      b.flush();
      b.setActive(false);
    }
  } flushAtEnd{sendBatch};
  for (int round = 0; round < 8 && udp.valid(); ++round) {
    if (round > 0) sendBatch.flush();
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {rxArea.data() + i * kDatagramMax, kDatagramMax};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = ::recvmmsg(udp.get(), msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      onDatagram(from[i], msgs[i].msg_hdr.msg_namelen, rxArea.data() + i * kDatagramMax, msgs[i].msg_len);
    }
    if (static_cast<size_t>(n) < kBatch) return;
  }
}

namespace {
// A handshake record of epoch 0 carrying a ClientHello: a client starting over.
bool isInitialClientHello(const uint8_t* d, size_t n) {
  return n > 13 && d[0] == 22 && d[3] == 0 && d[4] == 0 && d[13] == 1;
}
}  // namespace

void Engine::onDatagram(const sockaddr_storage& from, socklen_t fromLen, const uint8_t* d, size_t n) {
  if (udpMode != UdpMode::Open || n == 0) return;
  const PeerKey key = peerKeyOf(from);
  auto it = dtls.find(key);
  if (it != dtls.end()) {
    DtlsLink& l = *it->second;
    if (l.dead) return;
    if (l.phase != Phase::Handshake && isInitialClientHello(d, n)) {
      // The same address and port starting a new handshake (a restarted
      // client): the old association goes once the new one has proved its
      // address with a cookie, as DTLS recommends.
      acceptStranger(from, fromLen, key, d, n, &l);
      return;
    }
    l.lastRxMs = now;
    l.feed(d, n);
    if (l.phase == Phase::Handshake) {
      if (!l.handshake()) {
        kill(&l, false);
        return;
      }
      if (l.phase == Phase::Handshake) return;
      l.handshakeMs = now;
    }
    readDtls(l);
    return;
  }
  if (dtls.size() >= kMaxDtls) return;
  acceptStranger(from, fromLen, key, d, n, nullptr);
}

void Engine::acceptStranger(const sockaddr_storage& from, socklen_t fromLen, const PeerKey& key, const uint8_t* d,
                            size_t n, DtlsLink* replaces) {
  if (!listener.ssl) return;
  // Answer with a cookie, statelessly, until the client echoes a valid one.
  std::memcpy(&listener.bio->peer, &from, fromLen);
  listener.bio->peerLen = fromLen;
  listener.bio->in = d;
  listener.bio->inLen = n;
  int r = DTLSv1_listen(listener.ssl.get(), listenPeer);
  listener.bio->in = nullptr;
  if (r <= 0) {
    ERR_clear_error();
    if (r < 0 && newListener()) listener = {};  // a broken listener is replaced; with none, strangers wait
    return;
  }
  if (replaces) {
    kill(replaces, false);
    reap();  // frees the address's slot in the table
  }
  auto link = std::make_unique<DtlsLink>(std::move(listener), key);
  if (newListener()) listener = {};
  link->startMs = link->lastRxMs = link->lastTxMs = now;
  DtlsLink& l = *link;
  dtls.emplace(key, std::move(link));
  nDtls.fetch_add(1);
  if (!l.handshake()) {
    kill(&l, false);
    return;
  }
  if (l.phase != Phase::Handshake) {
    l.handshakeMs = now;
    readDtls(l);
  }
}

void Engine::readDtls(DtlsLink& l) {
  while (!l.dead) {
    size_t n = 0;
    ReadStatus s = l.read(plain.data(), plain.size(), n);
    if (s == ReadStatus::WouldBlock) return;
    if (s == ReadStatus::Closed) {
      kill(&l, false);
      return;
    }
    onMessage(l, plain.data(), n);
  }
}

Error Engine::applyUdpMode(UdpMode m) {
  if (m == udpMode) return {};
  if (m == UdpMode::Refuse) {
    killAll(true, true);  // say goodbye while the socket still exists
    reap();
    udp.reset();
    if (listener.bio) listener.bio->fd = -1;
    udpMode = m;
    udpModeShown.store(m);
    return {};
  }
  if (!udp.valid()) {
    if (Error e = openUdp()) return e;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTagUdp;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, udp.get(), &ev) != 0) return wrap("epoll", errnoError(errno));
  }
  if (m == UdpMode::Drop) {  // a black hole: nothing is said
    killAll(true, false);
    reap();
  }
  udpMode = m;
  udpModeShown.store(m);
  return {};
}

}  // namespace quorlen::refsvc

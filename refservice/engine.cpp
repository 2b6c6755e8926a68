/*
 * Runs the data endpoint's single thread. setUp resolves the host, makes the certificate, both SSL
 * contexts and the cookie secret, and binds TCP and UDP to one port number. run waits on epoll and
 * dispatches by tag: wake goes to posted commands, timer to tick, the two listeners to their
 * handlers, and any other tag to a TLS link. onMessage authenticates a link's first message and
 * relays its later packets through its RelayRoom. kill only marks a link and queues it in doomed;
 * reap frees it after each round, so maps being iterated stay intact.
 */
#include "refservice/engine.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quorlen::refsvc {

int64_t monoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {
Error addToEpoll(int ep, int fd, uint64_t tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return wrap("epoll", errnoError(errno));
  return {};
}
}  // namespace

Error Engine::setUp() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(cfg.host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Error::New("resolve " + cfg.host + ": " + ::gai_strerror(rc));
  std::memcpy(&bindAddr, res->ai_addr, res->ai_addrlen);
  bindLen = res->ai_addrlen;
  ::freeaddrinfo(res);

  auto idr = makeIdentity("quorlen data " + cfg.serverId);
  if (!idr) return idr.error();
  identity = std::move(*idr);
  certHex = identity.fingerprintHex();
  auto d = makeDtlsContext(identity);
  if (!d) return d.error();
  dtlsCtx = std::move(*d);
  auto t = makeTlsContext(identity);
  if (!t) return t.error();
  tlsCtx = std::move(*t);
  if (RAND_bytes(cookieSecret.data(), static_cast<int>(cookieSecret.size())) != 1)
    return Error::New("draw cookie secret: " + takeSslError());
  listenPeer = BIO_ADDR_new();
  if (!listenPeer) return Error::New("out of memory");
  plain.resize(17 * 1024);
  // One slot per datagram of a receive batch: 32 × 4096 = 131072 bytes.
  rxArea.resize(kBatch * kDatagramMax);
  targets.reserve(64);

  epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!epoll.valid() || !wake.valid() || !timer.valid()) return wrap("make event descriptors", errnoError(errno));
  itimerspec its{};
  // For example, a tickMs of 1500 gives 1 s and 500000000 ns. Setting it_value to the interval
  // makes the first tick fire one period after start.
  its.it_interval.tv_sec = cfg.tickMs / 1000;
  its.it_interval.tv_nsec = (cfg.tickMs % 1000) * 1000000;
  its.it_value = its.it_interval;
  if (::timerfd_settime(timer.get(), 0, &its, nullptr) != 0) return wrap("start timer", errnoError(errno));
  if (Error e = addToEpoll(epoll.get(), wake.get(), kTagWake, EPOLLIN)) return e;
  if (Error e = addToEpoll(epoll.get(), timer.get(), kTagTimer, EPOLLIN)) return e;

  // TCP first (the kernel picks the number when asked for 0), then UDP on
  // the same number; a number taken for UDP means trying another.
  const bool anyPort = cfg.port == 0;
  Error last;
  // A fixed port gets one try. Port 0 gets up to 32 tries, each closing the TCP socket whose
  // number UDP could not also take.
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto* port = bindAddr.ss_family == AF_INET6 ? &reinterpret_cast<sockaddr_in6*>(&bindAddr)->sin6_port
                                                : &reinterpret_cast<sockaddr_in*>(&bindAddr)->sin_port;
    *port = htons(cfg.port);
    if (Error e = openTcp()) return e;
    last = openUdp();
    if (!last) break;
    tcp.reset();
    if (!anyPort) return last;
  }
  if (last) return last;
  if (Error e = addToEpoll(epoll.get(), tcp.get(), kTagTcp, EPOLLIN)) return e;
  if (Error e = addToEpoll(epoll.get(), udp.get(), kTagUdp, EPOLLIN)) return e;
  if (Error e = newListener()) return e;
  uint16_t p = ntohs(bindAddr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bindAddr)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bindAddr)->sin_port);
  cfg.port = p;
  // A colon marks an IPv6 literal: host ::1 with port 5000 gives [::1]:5000.
  address = (cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host) + ":" + std::to_string(p);
  now = monoMs();
  return {};
}

void Engine::post(std::function<void()> fn) {
  {
    std::lock_guard lk(cmdMu);
    cmds.push_back(std::move(fn));
  }
  uint64_t one = 1;
  // The write after unlocking wakes epoll_wait. Several posts before the loop runs add to the
  // eventfd counter, and one read drains them all.
  [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
}

void Engine::runCommands() {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lk(cmdMu);
    // Running the commands outside cmdMu lets a command post further commands without deadlock;
    // those run on the next wake.
    todo.swap(cmds);
  }
  for (auto& fn : todo) fn();
}

void Engine::run() {
  epoll_event evs[64];
  while (!stopping.load()) {
    int n = ::epoll_wait(epoll.get(), evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    now = monoMs();
    for (int i = 0; i < n; ++i) {
      uint64_t tag = evs[i].data.u64;
      if (tag == kTagWake) {
        runCommands();
      } else if (tag == kTagTimer) {
        tick();
      } else if (tag == kTagUdp) {
        onUdpReadable();
      } else if (tag == kTagTcp) {
        onAccept();
      } else {
        onTls(tag, evs[i].events);
      }
    }
    // Links killed by any handler this round are freed only now, after every event that might
    // still name them.
    reap();
  }
  killAll(false, true);
  reap();
}

void Engine::tick() {
  uint64_t v;
  // Reading clears the timerfd's expiration count, so missed ticks are not made up.
  [[maybe_unused]] auto r = ::read(timer.get(), &v, sizeof v);
  auto check = [this](Link& l) {
    if (l.dead) return;
    switch (l.phase) {
      case Phase::Handshake:
        // A handshake that runs out is killed without a goodbye, while AwaitAuth and Up links are
        // told.
        if (now - l.startMs > cfg.handshakeTimeoutMs) kill(&l, false);
        break;
      case Phase::AwaitAuth:
        if (now - l.handshakeMs > cfg.authTimeoutMs) kill(&l, true);
        break;
      case Phase::Up:
        if (now - l.lastRxMs > cfg.idleTimeoutMs) {
          kill(&l, true);
        } else if (now - l.lastTxMs >= cfg.keepaliveMs && !silent.load(std::memory_order_relaxed)) {
          sendControl(l, kMsgKeepalive);
        }
        break;
    }
  };
  for (auto& [key, l] : dtls) {
    // Only links still handshaking have their DTLS flights retransmitted, and a failed
    // retransmission kills the link silently.
    if (!l->dead && l->phase == Phase::Handshake && !l->retransmit()) kill(l.get(), false);
    check(*l);
  }
  for (auto& [id, l] : tls) check(*l);
}

bool Engine::sendControl(Link& l, uint8_t type) {
  uint8_t b = type;
  if (!l.send(&b, 1)) {
    kill(&l, false);
    return false;
  }
  l.lastTxMs = now;
  return true;
}

std::shared_ptr<RoomCounters> Engine::countersFor(const std::string& room) {
  std::lock_guard lk(statsMu);
  // operator[] creates an empty entry for a new room. stats keeps it after the room itself is
  // erased, so counters() still reports it.
  auto& c = stats[room];
  if (!c) {
    c = std::make_shared<RoomCounters>();
    c->server = cfg.serverId;
    c->room = room;
  }
  return c;
}

void Engine::onMessage(Link& l, const uint8_t* m, size_t n) {
  l.lastRxMs = now;
  if (l.phase == Phase::AwaitAuth) {
    authenticate(l, m, n);
    return;
  }
  // Byte 0 is the type, and a packet needs at least one payload byte. Any other message only
  // refreshes lastRxMs above.
  if (l.phase != Phase::Up || n < 2 || m[0] != kMsgPacket || !l.room) return;  // keepalives and the rest: life only
  RelayRoom& room = *l.room;
  RoomCounters& c = room.counters();
  c.rxPackets.fetch_add(1, std::memory_order_relaxed);
  // Byte counts leave out the type byte, so a 101-byte message adds 100.
  c.rxBytes.fetch_add(n - 1, std::memory_order_relaxed);
  if (n > kMaxMessage || silent.load(std::memory_order_relaxed)) {
    c.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  room.receivers(l, m + 1, n - 1, targets);
  if (targets.empty()) {
    c.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (Link* t : targets) deliver(room, *t, m, n);
}

void Engine::deliver(RelayRoom& room, Link& to, const uint8_t* m, size_t n) {
  RoomCounters& c = room.counters();
  if (to.dead) {
    c.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A send that succeeds but raises droppedSends counts as dropped and leaves lastTxMs unchanged.
  uint64_t droppedBefore = to.droppedSends;
  if (!to.send(m, n)) {
    c.dropped.fetch_add(1, std::memory_order_relaxed);
    kill(&to, false);
    return;
  }
  if (to.droppedSends != droppedBefore) {
    c.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  to.lastTxMs = now;
  c.txPackets.fetch_add(1, std::memory_order_relaxed);
  c.txBytes.fetch_add(n - 1, std::memory_order_relaxed);
}

void Engine::authenticate(Link& l, const uint8_t* m, size_t n) {
  auto a = parseAuth(m, n);
  if (!a) {  // anything but an authentication message first is a stranger
    kill(&l, true);
    return;
  }
  const bool quiet = silent.load(std::memory_order_relaxed);
  auto grant = dir.authenticate(a->session, a->key);
  if (!grant) {
    // When silent, an unknown session gets no reply and stays in AwaitAuth. A later message can
    // still authenticate it until tick's authTimeoutMs kill.
    if (!quiet) {
      sendControl(l, kMsgUnknownSession);
      kill(&l, true);
    }
    return;
  }
  // A session has one link: a re-dial replaces the link it had.
  auto old = bySession.find(a->session);
  // Killing the old link detaches it first, which erases its bySession entry before this link
  // takes it.
  if (old != bySession.end() && old->second != &l) kill(old->second, true);
  l.phase = Phase::Up;
  l.session = a->session;
  l.grant = std::move(*grant);
  bySession[l.session] = &l;
  auto& room = rooms[l.grant.roomId];
  if (!room) room = std::make_unique<RelayRoom>(countersFor(l.grant.roomId));
  room->add(&l);
  l.room = room.get();
  nUp.fetch_add(1);
  if (!quiet) sendControl(l, kMsgAccepted);
}

void Engine::detach(Link* l) {
  if (l->room) {
    l->room->remove(l);
    // The next member of an erased room creates a new RelayRoom over the same counters from stats.
    if (l->room->empty()) rooms.erase(l->grant.roomId);
    l->room = nullptr;
  }
  if (l->phase == Phase::Up) {
    auto it = bySession.find(l->session);
    // The entry may already name a newer link for the session, so only this link's own entry is
    // removed.
    if (it != bySession.end() && it->second == l) bySession.erase(it);
  }
}

void Engine::kill(Link* l, bool tell) {
  // Repeated kills are ignored, so a link is queued in doomed once.
  if (l->dead) return;
  l->dead = true;
  detach(l);
  if (l->phase == Phase::Up) nUp.fetch_sub(1);  // before the goodbye, so a client that saw it sees the count too
  if (tell) l->farewell();
  doomed.push_back(l);
}

void Engine::killAll(bool dtlsOnly, bool tell) {
  for (auto& [k, l] : dtls) kill(l.get(), tell);
  if (dtlsOnly) return;
  for (auto& [id, l] : tls) kill(l.get(), tell);
}

void Engine::reap() {
  for (Link* l : doomed) {
    if (l->stream()) {
      tls.erase(static_cast<TlsLink*>(l)->id());  // closing the socket takes it out of epoll
      nTls.fetch_sub(1);
    } else {
      dtls.erase(static_cast<DtlsLink*>(l)->key);
      nDtls.fetch_sub(1);
    }
  }
  doomed.clear();
}

}  // namespace quorlen::refsvc

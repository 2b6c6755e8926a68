#pragma once
// The data endpoint's insides, shared by engine.cpp (loop, commands, timers,
// authentication and relay), engine_udp.cpp (the DTLS side) and
// engine_tcp.cpp (the TLS side). Everything but the fields marked otherwise
// belongs to the endpoint's thread.
//
// Packet flow: a datagram or TCP bytes arrive -> the link decrypts whole
// messages -> onMessage: the first one must authenticate the link; later
// packet messages go to RelayRoom::receivers -> deliver() encrypts a copy for
// each receiver (sendto for DTLS, the link's queue and socket for TLS).
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "refservice/data_endpoint.h"
#include "refservice/dtls_link.h"
#include "refservice/identity.h"
#include "refservice/relay_room.h"
#include "refservice/tls_link.h"
#include "util/fd.h"

namespace quorlen::refsvc {

int64_t monoMs();

struct Engine {
  Engine(const DataEndpointConfig& c, SessionDirectory& d) : cfg(c), dir(d) {}

  // ---- set up before the thread starts, then read-only ----
  DataEndpointConfig cfg;
  SessionDirectory& dir;
  std::string address;  // host:port
  sockaddr_storage bindAddr{};
  socklen_t bindLen = 0;
  Identity identity;
  std::string certHex;
  SslCtxPtr dtlsCtx, tlsCtx;
  CookieSecret cookieSecret{};
  UniqueFd epoll, tcp, wake, timer;

  // ---- any thread ----
  std::mutex cmdMu;
  std::vector<std::function<void()>> cmds;  // guarded by cmdMu
  std::atomic<bool> stopping{false};
  std::atomic<bool> silent{false};
  std::atomic<UdpMode> udpModeShown{UdpMode::Open};  // udpMode, for readers on other threads
  mutable std::mutex statsMu;
  std::map<std::string, std::shared_ptr<RoomCounters>> stats;  // guarded by statsMu
  std::atomic<uint64_t> nDtls{0}, nTls{0}, nUp{0};
  std::thread thread;

  // ---- the endpoint's thread ----
  UniqueFd udp;
  UdpMode udpMode = UdpMode::Open;
  DtlsSlot listener;
  BIO_ADDR* listenPeer = nullptr;
  std::unordered_map<PeerKey, std::unique_ptr<DtlsLink>, PeerKeyHash> dtls;
  std::unordered_map<uint64_t, std::unique_ptr<TlsLink>> tls;
  uint64_t nextTlsId = kFirstTlsId;
  std::unordered_map<uint64_t, Link*> bySession;
  std::unordered_map<std::string, std::unique_ptr<RelayRoom>> rooms;
  std::vector<Link*> doomed;
  std::vector<Link*> targets;  // scratch of deliver
  std::vector<uint8_t> plain;  // scratch of DTLS reads
  std::vector<uint8_t> rxArea;  // recvmmsg buffers
  SendBatch sendBatch;          // sendmmsg of what one burst relays
  int64_t now = 0;

  static constexpr uint64_t kTagWake = 1, kTagTimer = 2, kTagUdp = 3, kTagTcp = 4, kFirstTlsId = 16;
  static constexpr size_t kMaxDtls = 4096, kMaxTls = 4096;
  static constexpr size_t kBatch = 32, kDatagramMax = 4096;

  // engine.cpp
  Error setUp();
  void run();
  void post(std::function<void()> fn);
  void runCommands();
  void tick();
  void onMessage(Link& l, const uint8_t* m, size_t n);
  void authenticate(Link& l, const uint8_t* m, size_t n);
  void deliver(RelayRoom& room, Link& to, const uint8_t* m, size_t n);
  bool sendControl(Link& l, uint8_t type);
  void kill(Link* l, bool tell);
  void detach(Link* l);
  void reap();
  void killAll(bool dtlsOnly, bool tell);
  std::shared_ptr<RoomCounters> countersFor(const std::string& room);

  // engine_udp.cpp
  Error openUdp();
  Error newListener();
  void onUdpReadable();
  void onDatagram(const sockaddr_storage& from, socklen_t fromLen, const uint8_t* d, size_t n);
  void acceptStranger(const sockaddr_storage& from, socklen_t fromLen, const PeerKey& key, const uint8_t* d, size_t n,
                      DtlsLink* replaces);
  void readDtls(DtlsLink& l);
  Error applyUdpMode(UdpMode m);

  // engine_tcp.cpp
  Error openTcp();
  void onAccept();
  void onTls(uint64_t id, uint32_t events);
};

}  // namespace quorlen::refsvc

#pragma once
// A room server's data endpoint: DTLS 1.2 on one UDP socket and TLS on the
// TCP port of the same number, both presenting a certificate made at start.
// It authenticates each link against the server's sessions and relays the
// packets of a room's members among them (relay_room.h). One thread runs it
// all on epoll; the methods below are safe from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "refservice/session_directory.h"
#include "util/result.h"

namespace quorlen::refsvc {

struct Engine;

// How the UDP side behaves (a fault knob): serve, refuse (socket closed, so
// clients get "port unreachable" at once), or drop every datagram silently.
enum class UdpMode { Open, Refuse, Drop };

struct DataEndpointConfig {
  std::string serverId;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port that is free for both UDP and TCP
  // Timing; tests shorten them.
  int64_t handshakeTimeoutMs = 10000;  // from the first datagram or the TCP accept
  int64_t authTimeoutMs = 5000;        // from the end of the handshake
  int64_t keepaliveMs = 10000;         // a link hears from us at least this often
  int64_t idleTimeoutMs = 60000;       // a link silent this long is dropped (clients send every 10 s)
  int64_t tickMs = 100;                // timer granularity (DTLS retransmission, deadlines)
};

struct RoomCountersSnapshot {
  std::string room;
  uint64_t rxPackets = 0, rxBytes = 0, txPackets = 0, txBytes = 0, dropped = 0;
};

struct LinkCounts {
  uint64_t dtls = 0;  // DTLS peers, any phase
  uint64_t tls = 0;   // TLS connections, any phase
  uint64_t up = 0;    // authenticated links
};

class DataEndpoint {
 public:
  static Result<std::unique_ptr<DataEndpoint>> start(const DataEndpointConfig& cfg, SessionDirectory& dir);
  ~DataEndpoint();
  DataEndpoint(const DataEndpoint&) = delete;
  DataEndpoint& operator=(const DataEndpoint&) = delete;

  uint16_t port() const;
  const std::string& host() const;
  // "host:port", as a join's data_addr (IPv6 hosts in brackets).
  std::string address() const;
  // SHA-256 of the certificate's DER, lower-case hexadecimal.
  const std::string& certSha256() const;

  // Fault knobs. Drops take effect on the endpoint's thread shortly after
  // the call; links are told with a close_notify where the transport allows.
  void dropAllLinks();
  void dropSession(uint64_t session);
  void dropRoom(const std::string& roomId);
  // Waits until applied; fails when the UDP socket cannot be bound again.
  Error setUdpMode(UdpMode mode);
  UdpMode udpMode() const;
  // Silent: links are still accepted and read, but nothing is sent on them
  // (no authentication replies, no relayed packets, no keepalives).
  void setSilent(bool on);
  bool silent() const;

  std::vector<RoomCountersSnapshot> counters() const;
  LinkCounts links() const;

  // Ends the thread and every link; idempotent.
  void stop();

 private:
  explicit DataEndpoint(std::unique_ptr<Engine> e);
  std::unique_ptr<Engine> e_;
};

}  // namespace quorlen::refsvc

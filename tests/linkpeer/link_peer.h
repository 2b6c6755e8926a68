#pragma once
// A data endpoint for tests: a DTLS 1.2 server on UDP and a TLS server with
// 2-byte framing on TCP, on 127.0.0.1 and the same ephemeral port. Each serves
// one client at a time: it answers the authentication message as configured,
// echoes packet messages (type 2) and records everything it receives.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "linkpeer/test_cert.h"
#include "util/fd.h"

namespace quorlen::linkpeer {

enum class Via { Dtls, Tls };

// The answer to an authentication message.
enum class Reply {
  Accept,             // 4
  AcceptWithTrailer,  // 4 followed by more bytes
  UnknownSession,     // 5
  Empty,              // a message of length 0 (TLS; over DTLS nothing is sent)
  OtherType,          // 9
  Silent,             // no answer at all
};

struct PeerOptions {
  bool udp = true;
  bool tcp = true;
  bool extendedMasterSecret = true;  // DTLS: negotiate it (the client requires it)
  Reply dtlsReply = Reply::Accept;
  Reply tlsReply = Reply::Accept;
  // After answering the authentication, read and send nothing more: the
  // client's writes back up (TLS) or vanish (DTLS), and the link falls silent.
  bool stallAfterAuth = false;
  std::optional<TestCert> cert;  // made fresh when absent
};

struct Received {
  Via via;
  std::vector<uint8_t> bytes;
};

class LinkPeer {
 public:
  explicit LinkPeer(PeerOptions opts = {});
  ~LinkPeer();
  LinkPeer(const LinkPeer&) = delete;
  LinkPeer& operator=(const LinkPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const;  // "127.0.0.1:<port>"
  const TestCert& cert() const { return cert_; }

  // Closes the UDP socket: datagrams to the port are refused from now on.
  void refuseUdp();
  // Queues bytes for the current or next client: one record over DTLS, the
  // bytes exactly as given (no framing added) over TLS.
  void sendRaw(Via via, std::vector<uint8_t> bytes);

  int tcpAccepted() const { return tcpAccepted_.load(); }
  int dtlsSessions() const { return dtlsSessions_.load(); }      // DTLS clients that began a handshake
  int dtlsHandshakes() const { return dtlsHandshakes_.load(); }  // ... and finished it
  std::vector<Received> received() const;
  // Waits until at least count messages were received; false after `within`.
  bool waitReceived(size_t count, std::chrono::milliseconds within) const;

 private:
  struct Session;
  void udpLoop();
  void tcpLoop();
  void serve(Session& s);
  void onMessage(Session& s, std::vector<uint8_t> msg);
  void sendQueued(Session& s);

  PeerOptions opts_;
  TestCert cert_;
  uint16_t port_ = 0;
  UniqueFd udp_;
  UniqueFd tcp_;
  UniqueFd udpOutbox_;  // eventfds: the outbox holds something for that transport
  UniqueFd tcpOutbox_;
  std::shared_ptr<SSL_CTX> dtlsCtx_;
  std::shared_ptr<SSL_CTX> tlsCtx_;
  Waker stop_;
  Waker stopUdp_;
  std::atomic<int> tcpAccepted_{0};
  std::atomic<int> dtlsSessions_{0};
  std::atomic<int> dtlsHandshakes_{0};

  mutable std::mutex mu_;  // guards received_ and outbox_
  mutable std::condition_variable cv_;
  std::vector<Received> received_;
  std::deque<std::pair<Via, std::vector<uint8_t>>> outbox_;

  std::thread udpThread_;
  std::thread tcpThread_;
};

}  // namespace quorlen::linkpeer

#pragma once
// A minimal data-link client for the tests, written straight on OpenSSL so
// that it shares nothing with the endpoint: DTLS 1.2 over a connected UDP
// socket or TLS over TCP, the 41-byte authentication, and message I/O.
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlen::refsvc::testing {

class TestPeer {
 public:
  TestPeer() = default;
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Dials and completes the handshake within timeoutMs; false on failure
  // (`error()` says why).
  bool dial(const std::string& host, uint16_t port, bool dtls, int timeoutMs = 3000, uint16_t localPort = 0);
  uint16_t localPort() const;
  const std::string& error() const { return err_; }

  bool extendedMasterSecret() const;
  std::string protocol() const;                // "DTLSv1.2", "TLSv1.3", ...
  std::array<uint8_t, 32> certSha256() const;  // of the peer's leaf, as sent

  bool send(const std::vector<uint8_t>& msg);
  bool sendAuth(uint64_t session, const std::array<uint8_t, 32>& key);
  // The next message; nothing on time-out. `closed()` tells an orderly end.
  std::optional<std::vector<uint8_t>> recv(int timeoutMs);
  // The next message whose type is not a keepalive (3).
  std::optional<std::vector<uint8_t>> recvData(int timeoutMs);
  bool closed() const { return closed_; }
  // Sends a close_notify and closes.
  void close();

 private:
  bool waitReadable(int timeoutMs);
  bool readExact(uint8_t* p, size_t n, int timeoutMs);

  bool dtls_ = false;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
  std::string err_;
};

std::vector<uint8_t> authMessage(uint64_t session, const std::array<uint8_t, 32>& key);
// A type-2 message carrying an IPv4 header from src to dst (host order) and a tag byte.
std::vector<uint8_t> ipv4Packet(uint32_t src, uint32_t dst, uint8_t tag);
// A type-2 message carrying an Ethernet frame.
std::vector<uint8_t> ethFrame(const std::array<uint8_t, 6>& dst, const std::array<uint8_t, 6>& src, uint8_t tag);

}  // namespace quorlen::refsvc::testing

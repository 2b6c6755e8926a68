#pragma once
// A DTLS client of the shared UDP socket: its SSL object and the BIO state
// through which the endpoint hands it datagrams and it sends records.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "refservice/dgram_bio.h"
#include "refservice/link.h"
#include "refservice/ossl.h"
#include "util/result.h"

namespace quorlen::refsvc {

// A UDP peer's address and port as a map key (IPv4 as IPv4-mapped IPv6).
struct PeerKey {
  uint8_t bytes[18]{};
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};
PeerKey peerKeyOf(const sockaddr_storage& a);
struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes), sizeof k.bytes));
  }
};

// An SSL object bound to its own datagram BIO state. The stateless listener
// is one; when a client's cookie checks out, the slot becomes that client's.
struct DtlsSlot {
  std::unique_ptr<DgramBioState> bio;
  SslPtr ssl;
};

// A fresh server-side slot on `fd` for `ctx`.
Result<DtlsSlot> makeDtlsSlot(SSL_CTX* ctx, int fd, const CookieSecret* secret, SendBatch* batch);

class DtlsLink final : public Link {
 public:
  DtlsLink(DtlsSlot slot, const PeerKey& key) : key(key), slot_(std::move(slot)) {}
  bool stream() const override { return false; }
  bool send(const uint8_t* msg, size_t n) override;
  void farewell() override;

  // Makes `d` the datagram the next read consumes.
  void feed(const uint8_t* d, size_t n) {
    slot_.bio->in = d;
    slot_.bio->inLen = n;
  }
  // Moves the handshake on; false when it failed for good.
  bool handshake();
  // One application record into buf (cap bytes).
  ReadStatus read(uint8_t* buf, size_t cap, size_t& n);
  // Retransmits the last flight when its timer ran out; false on failure.
  bool retransmit();
  // The socket the link sends on (-1 while UDP is refused).
  void setFd(int fd) { slot_.bio->fd = fd; }
  uint64_t sendFailures() const { return slot_.bio->sendFailures; }

  const PeerKey key;

 private:
  DtlsSlot slot_;
};

}  // namespace quorlen::refsvc

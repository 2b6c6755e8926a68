#pragma once
// A BIO that lets one UDP socket serve many DTLS peers: reading yields the one
// datagram the endpoint has just received from this BIO's peer (once), and
// writing sends each record flight straight to that peer with sendto, so
// datagram boundaries survive (a plain memory BIO would run them together).
// The same BIO carries the HMAC secret of the stateless cookie exchange.
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorlen::refsvc {

using CookieSecret = std::array<uint8_t, 32>;

// Datagrams kept while a burst of received datagrams is relayed, then sent
// with one sendmmsg: the relay's per-packet system call becomes one per burst.
class SendBatch {
 public:
  static constexpr size_t kMax = 64, kSlot = 2048;

  SendBatch();
  // While active, queue() keeps datagrams; flush() sends them all.
  bool active() const { return active_; }
  void setActive(bool on) { active_ = on; }
  // Keeps one datagram (copied); false when it does not fit a slot, to be sent
  // directly after a flush. A full batch is flushed first.
  bool queue(int fd, const sockaddr_storage& to, socklen_t toLen, const char* data, size_t len);
  void flush();
  uint64_t failures() const { return failures_; }

 private:
  bool active_ = false;
  int fd_ = -1;
  size_t count_ = 0;
  uint64_t failures_ = 0;
  std::array<uint8_t, kMax * kSlot> area_{};
  std::array<sockaddr_storage, kMax> to_{};
  std::array<iovec, kMax> iov_{};
  std::array<mmsghdr, kMax> msgs_{};
};

struct DgramBioState {
  int fd = -1;  // the endpoint's UDP socket
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  const uint8_t* in = nullptr;  // the pending datagram, consumed by one read
  size_t inLen = 0;
  const CookieSecret* cookieSecret = nullptr;
  uint64_t sendFailures = 0;   // datagrams the kernel refused (counted as loss)
  SendBatch* batch = nullptr;  // the endpoint's, when it batches sends
};

// A new BIO over `st`, which must outlive it (the BIO does not own it).
// Returns nullptr when OpenSSL cannot allocate it.
BIO* newDgramBio(DgramBioState* st);

// Cookie callbacks for SSL_CTX_set_cookie_generate_cb / _verify_cb: an
// HMAC-SHA256 of the peer's address under the BIO's secret.
int generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len);
int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len);

}  // namespace quorlen::refsvc

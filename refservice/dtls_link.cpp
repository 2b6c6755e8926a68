/*
 * Builds a server-side DTLS session on the shared UDP socket and maps OpenSSL's handshake, read,
 * write, shutdown and timeout results onto the engine's Link interface. Each call clears the
 * thread's OpenSSL error queue after a failure, so the next SSL_get_error sees only its own error.
 */
#include "refservice/dtls_link.h"

#include <openssl/err.h>

namespace quorlen::refsvc {

PeerKey peerKeyOf(const sockaddr_storage& a) {
  PeerKey k;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    // IPv4 is stored as an IPv4-mapped IPv6 address (::ffff:a.b.c.d). For both families, bytes
    // 0–15 hold the address and bytes 16–17 hold the port in network order.
    k.bytes[10] = 0xff;
    k.bytes[11] = 0xff;
    std::memcpy(k.bytes + 12, &v4->sin_addr, 4);
    std::memcpy(k.bytes + 16, &v4->sin_port, 2);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    std::memcpy(k.bytes, &v6->sin6_addr, 16);
    std::memcpy(k.bytes + 16, &v6->sin6_port, 2);
  }
  return k;
}

Result<DtlsSlot> makeDtlsSlot(SSL_CTX* ctx, int fd, const CookieSecret* secret, SendBatch* batch) {
  DtlsSlot s;
  // The state lives on the heap so the BIO's pointer to it stays valid when the slot moves into a
  // DtlsLink.
  s.bio = std::make_unique<DgramBioState>();
  s.bio->fd = fd;
  s.bio->batch = batch;
  s.bio->cookieSecret = secret;
  s.ssl.reset(SSL_new(ctx));
  if (!s.ssl) return Error::New("make DTLS session: " + takeSslError());
  BIO* b = newDgramBio(s.bio.get());
  if (!b) return Error::New("make DTLS BIO: " + takeSslError());
  SSL_set_bio(s.ssl.get(), b, b);  // one BIO both ways: the SSL object takes our single reference
  SSL_set_options(s.ssl.get(), SSL_OP_NO_QUERY_MTU);
  // With MTU queries off, OpenSSL subtracts the BIO's overhead from this link MTU: 1500 - 28 =
  // 1472 for IPv4 and 1500 - 48 = 1452 for IPv6.
  DTLS_set_link_mtu(s.ssl.get(), 1500);
  SSL_set_accept_state(s.ssl.get());
  return s;
}

bool DtlsLink::send(const uint8_t* msg, size_t n) {
  int r = SSL_write(slot_.ssl.get(), msg, static_cast<int>(n));
  if (r > 0) return true;
  int e = SSL_get_error(slot_.ssl.get(), r);
  ERR_clear_error();
  // WANT_READ or WANT_WRITE keeps the link, and any other error tells the caller to kill it.
  return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
}

void DtlsLink::farewell() {
  if (phase == Phase::Handshake) return;
  SSL_shutdown(slot_.ssl.get());
  ERR_clear_error();
}

bool DtlsLink::handshake() {
  int r = SSL_do_handshake(slot_.ssl.get());
  if (r == 1) {
    phase = Phase::AwaitAuth;
    return true;
  }
  int e = SSL_get_error(slot_.ssl.get(), r);
  ERR_clear_error();
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

ReadStatus DtlsLink::read(uint8_t* buf, size_t cap, size_t& n) {
  n = 0;
  int r = SSL_read(slot_.ssl.get(), buf, static_cast<int>(cap));
  if (r > 0) {
    n = static_cast<size_t>(r);
    return ReadStatus::Message;
  }
  int e = SSL_get_error(slot_.ssl.get(), r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ReadStatus::WouldBlock;
  // Any other result, including the peer's close_notify, closes the link.
  return ReadStatus::Closed;
}

bool DtlsLink::retransmit() {
  // Returns 0 when no timer has run out, 1 after resending, and below 0 on failure.
  int r = DTLSv1_handle_timeout(slot_.ssl.get());
  if (r < 0) {
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace quorlen::refsvc

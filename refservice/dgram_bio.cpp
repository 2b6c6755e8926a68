/*
 * Gives OpenSSL a custom BIO over one shared UDP socket, where each BIO's state names a single
 * peer. The engine sets a pending datagram that bioRead hands over once. bioWrite sends each
 * record to that peer, either at once with sendto or through the engine's SendBatch while a burst
 * is relayed. SendBatch keeps up to 64 datagrams in fixed 2048-byte slots and sends them with
 * sendmmsg. The cookie callbacks compute an HMAC-SHA256 over the peer's family, address and port,
 * reaching the state through the SSL object's read BIO.
 */
#include "refservice/dgram_bio.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>

namespace quorlen::refsvc {
namespace {

DgramBioState* stateOf(BIO* b) { return b ? static_cast<DgramBioState*>(BIO_get_data(b)) : nullptr; }

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  DgramBioState* st = stateOf(b);
  *written = len;
  // Every write reports all len bytes as written, even when nothing is sent, so OpenSSL never sees
  // a failed or short write.
  if (!st || st->fd < 0) return 1;  // no socket (UDP refused): the datagram is lost
  if (st->batch && st->batch->active()) {
    if (st->batch->queue(st->fd, st->peer, st->peerLen, data, len)) return 1;
    st->batch->flush();  // too long for a slot: the kept ones first, for order
  }
  ssize_t n = ::sendto(st->fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&st->peer),
                       st->peerLen);
  // A full socket buffer or an unreachable peer is packet loss, which DTLS
  // tolerates by design; failing the write would end the whole link.
  if (n < 0) ++st->sendFailures;
  return 1;
}

int bioRead(BIO* b, char* out, size_t len, size_t* readBytes) {
  BIO_clear_retry_flags(b);
  DgramBioState* st = stateOf(b);
  if (!st || !st->in) {
    // With no datagram pending, the retry flag turns the empty read into SSL_ERROR_WANT_READ
    // instead of a failure.
    BIO_set_retry_read(b);
    *readBytes = 0;
    return 0;
  }
  size_t n = st->inLen < len ? st->inLen : len;
  std::memcpy(out, st->in, n);
  // Clearing in makes the datagram one-shot, and later reads retry until feed() sets the next one.
  st->in = nullptr;
  st->inLen = 0;
  *readBytes = n;
  return 1;
}

bool peerToBioAddr(const DgramBioState& st, BIO_ADDR* out) {
  if (st.peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&st.peer);
    return BIO_ADDR_rawmake(out, AF_INET, &a->sin_addr, sizeof a->sin_addr, a->sin_port) == 1;
  }
  if (st.peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&st.peer);
    return BIO_ADDR_rawmake(out, AF_INET6, &a->sin6_addr, sizeof a->sin6_addr, a->sin6_port) == 1;
  }
  return false;
}

long bioCtrl(BIO* b, int cmd, long num, void* ptr) {
  DgramBioState* st = stateOf(b);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
    case BIO_CTRL_DGRAM_SET_CONNECTED:
      return 1;
    // The peer is fixed when the BIO is set up: it is the datagram's source.
    case BIO_CTRL_DGRAM_SET_PEER:
      return 1;
    case BIO_CTRL_DGRAM_GET_PEER:
      return st && ptr && peerToBioAddr(*st, static_cast<BIO_ADDR*>(ptr)) ? 1 : 0;
    case BIO_CTRL_DGRAM_SET_MTU:
      return num;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      // IP minimum MTUs less the IP and UDP headers: 1280 - (40 + 8) = 1232 for IPv6 and 576 - (20
      // + 8) = 548 for IPv4.
      return st && st->peer.ss_family == AF_INET6 ? 1280 - 48 : 576 - 28;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return st && st->peer.ss_family == AF_INET6 ? 48 : 28;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO* b) {
  // This only unlinks the state, which belongs to the DtlsSlot that created the BIO.
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* method() {
  // Built once on first use. If BIO_meth_new fails, m stays null and newDgramBio returns nullptr.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorlen datagram");
    if (meth) {
      BIO_meth_set_write_ex(meth, bioWrite);
      BIO_meth_set_read_ex(meth, bioRead);
      BIO_meth_set_ctrl(meth, bioCtrl);
      BIO_meth_set_create(meth, bioCreate);
      BIO_meth_set_destroy(meth, bioDestroy);
    }
    return meth;
  }();
  return m;
}

// The bytes that name a peer: family, address and port.
size_t peerBytes(const DgramBioState& st, uint8_t out[32]) {
  size_t n = 0;
  if (st.peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&st.peer);
    // The leading 4 or 6 keeps the two families apart. IPv4 fills 7 bytes (1 + 4 + 2) and IPv6
    // fills 19 (1 + 16 + 2). Any other family gives 0, which cookieFor treats as failure.
    out[n++] = 4;
    std::memcpy(out + n, &a->sin_addr, 4);
    n += 4;
    std::memcpy(out + n, &a->sin_port, 2);
    n += 2;
  } else if (st.peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&st.peer);
    out[n++] = 6;
    std::memcpy(out + n, &a->sin6_addr, 16);
    n += 16;
    std::memcpy(out + n, &a->sin6_port, 2);
    n += 2;
  }
  return n;
}

bool cookieFor(SSL* ssl, unsigned char out[EVP_MAX_MD_SIZE], unsigned int* len) {
  // The read BIO is also the write BIO (see makeDtlsSlot), so its state holds the client's
  // address.
  DgramBioState* st = stateOf(SSL_get_rbio(ssl));
  if (!st || !st->cookieSecret) return false;
  uint8_t peer[32];
  size_t n = peerBytes(*st, peer);
  if (n == 0) return false;
  return HMAC(EVP_sha256(), st->cookieSecret->data(), static_cast<int>(st->cookieSecret->size()), peer, n, out,
              len) != nullptr;
}

}  // namespace

SendBatch::SendBatch() {
  for (size_t i = 0; i < kMax; ++i) {
    // Each message points at its own slot and address entry for good, so queue() only fills in the
    // contents and lengths.
    iov_[i].iov_base = area_.data() + i * kSlot;
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &to_[i];
  }
}

bool SendBatch::queue(int fd, const sockaddr_storage& to, socklen_t toLen, const char* data, size_t len) {
  if (len > kSlot) return false;
  // sendmmsg takes a single socket, so a datagram bound for another fd first sends the ones
  // already kept.
  if (count_ == kMax || (count_ > 0 && fd != fd_)) flush();
  fd_ = fd;
  std::memcpy(area_.data() + count_ * kSlot, data, len);
  iov_[count_].iov_len = len;
  std::memcpy(&to_[count_], &to, toLen);
  msgs_[count_].msg_hdr.msg_namelen = toLen;
  ++count_;
  return true;
}

void SendBatch::flush() {
  size_t done = 0;
  // Each pass sends at least one datagram or gives one up: at most kMax passes.
  while (done < count_) {
    int n = ::sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(count_ - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // EINTR retries the same datagrams. Any other error, or a return of 0, skips exactly one
    // datagram.
    if (n < 0 && errno == EINTR) continue;
    // A full buffer or an unreachable peer loses this datagram, as a single
    // send would; the rest still go.
    ++failures_;
    ++done;
  }
  count_ = 0;
}

BIO* newDgramBio(DgramBioState* st) {
  BIO_METHOD* m = method();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (b) BIO_set_data(b, st);
  return b;
}

int generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cookieFor(ssl, mac, &n) || n > DTLS1_COOKIE_LENGTH) return 0;
  std::memcpy(cookie, mac, n);
  *len = n;
  return 1;
}

int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The cookie is recomputed from the address the datagram came from, so a cookie echoed from
  // another address or port fails. CRYPTO_memcmp compares in constant time.
  if (!cookieFor(ssl, mac, &n) || len != n) return 0;
  return CRYPTO_memcmp(mac, cookie, n) == 0 ? 1 : 0;
}

}  // namespace quorlen::refsvc

/*
 * Carries one client's framed messages over TLS on a non-blocking socket that an epoll loop owns.
 * make sets up a server-side SSL object on two memory BIOs. pull copies socket bytes into the read
 * BIO and advances the handshake. next decrypts into in_ and splits out length-prefixed messages,
 * and send encrypts one frame whose ciphertext drainSsl appends to out_ for flush. Write interest
 * stays armed only while out_ holds bytes the socket refused, and next yields nothing until pull
 * has completed the handshake.
 */
#include "refservice/tls_link.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "refservice/wire.h"

namespace quorlen::refsvc {
namespace {
constexpr size_t kPullChunk = 64 * 1024;
constexpr size_t kPullLimit = 256 * 1024;  // per event, so one busy client cannot starve the others
}  // namespace

Result<std::unique_ptr<TlsLink>> TlsLink::make(SSL_CTX* ctx, UniqueFd fd, int epollFd, uint64_t id) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return Error::New("make TLS session: " + takeSslError());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return Error::New("make TLS BIOs: " + takeSslError());
  }
  BIO_set_mem_eof_return(rbio, -1);  // an empty BIO means "wait", not end of stream
  // Hands both BIOs to ssl, which frees them with itself; rbio_ and wbio_ only borrow them.
  SSL_set_bio(ssl.get(), rbio, wbio);
  SSL_set_accept_state(ssl.get());
  return std::unique_ptr<TlsLink>(new TlsLink(std::move(fd), std::move(ssl), rbio, wbio, epollFd, id));
}

TlsLink::TlsLink(UniqueFd fd, SslPtr ssl, BIO* rbio, BIO* wbio, int epollFd, uint64_t id)
    : fd_(std::move(fd)), ssl_(std::move(ssl)), rbio_(rbio), wbio_(wbio), epollFd_(epollFd), id_(id) {
  // Room for one partial frame (under 2050 bytes) plus a full TLS record's 16384 plaintext bytes:
  // 2*2050+16384+256 = 20740, so after compaction SSL_read always has at least 18691 bytes to
  // fill.
  in_.resize(2 * (kMaxMessage + 2) + 16 * 1024 + 256);
  frame_.resize(kMaxMessage + 2);
  out_.reserve(64 * 1024);
}

void TlsLink::armWrite(bool on) {
  // Skips the system call when nothing changes; a failed epoll_ctl leaves writeArmed_ as it was,
  // so the next call tries again.
  if (on == writeArmed_) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
  ev.data.u64 = id_;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_.get(), &ev) == 0) writeArmed_ = on;
}

bool TlsLink::flush() {
  while (outOff_ < out_.size()) {
    ssize_t n = ::send(fd_.get(), out_.data() + outOff_, out_.size() - outOff_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      outOff_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      armWrite(true);
      return true;
    }
    return false;
  }
  out_.clear();
  outOff_ = 0;
  armWrite(false);
  return true;
}

bool TlsLink::drainSsl() {
  uint8_t chunk[16 * 1024];
  for (;;) {
    int n = BIO_read(wbio_, chunk, sizeof chunk);
    if (n <= 0) break;
    out_.insert(out_.end(), chunk, chunk + n);
  }
  return flush();
}

bool TlsLink::pull() {
  uint8_t chunk[kPullChunk];
  size_t total = 0;
  while (total < kPullLimit && !eof_) {
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (BIO_write(rbio_, chunk, static_cast<int>(n)) != n) return false;
      total += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  // The handshake only progresses when ciphertext arrives, and its replies must leave through
  // drainSsl even before it completes.
  if (phase == Phase::Handshake) {
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      phase = Phase::AwaitAuth;
    } else {
      int e = SSL_get_error(ssl_.get(), r);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        drainSsl();  // let the alert leave
        return false;
      }
    }
    if (!drainSsl()) return false;
  }
  return true;
}

ReadStatus TlsLink::next(const uint8_t*& msg, size_t& n) {
  if (phase == Phase::Handshake) return eof_ ? ReadStatus::Closed : ReadStatus::WouldBlock;
  for (;;) {
    size_t have = inLen_ - inOff_;
    if (have >= 2) {
      // For example, bytes 00 05 and five more give a 5-byte message, and inOff_ advances by 7.
      size_t len = readBE16(in_.data() + inOff_);
      if (len > kMaxMessage) return ReadStatus::Closed;
      if (have >= 2 + len) {
        msg = in_.data() + inOff_ + 2;
        n = len;
        inOff_ += 2 + len;
        return ReadStatus::Message;
      }
    }
    // Keep the unread tail at the front, then decrypt more behind it.
    if (inOff_ > 0) {
      std::memmove(in_.data(), in_.data() + inOff_, have);
      inOff_ = 0;
      inLen_ = have;
    }
    int r = SSL_read(ssl_.get(), in_.data() + inLen_, static_cast<int>(in_.size() - inLen_));
    if (r > 0) {
      inLen_ += static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(ssl_.get(), r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Reading may have produced records of its own (a TLS 1.3 key update).
      if (BIO_ctrl_pending(wbio_) > 0 && !drainSsl()) return ReadStatus::Closed;
      // End of stream is reported only once the buffered plaintext holds no whole frame, so
      // messages already received are still delivered.
      return eof_ ? ReadStatus::Closed : ReadStatus::WouldBlock;
    }
    return ReadStatus::Closed;
  }
}

bool TlsLink::send(const uint8_t* msg, size_t n) {
  // Too-long messages, and any message while the queue exceeds kMaxQueued, are dropped but still
  // count as success.
  if (n > kMaxMessage) return true;
  if (out_.size() - outOff_ > kMaxQueued) {
    ++droppedSends;
    return true;
  }
  // Big-endian length: n = 300 gives 0x01 0x2C; prefix and body go through one SSL_write.
  frame_[0] = static_cast<uint8_t>(n >> 8);
  frame_[1] = static_cast<uint8_t>(n);
  std::memcpy(frame_.data() + 2, msg, n);
  int r = SSL_write(ssl_.get(), frame_.data(), static_cast<int>(n + 2));
  if (r <= 0) {
    ERR_clear_error();
    return false;
  }
  return drainSsl();
}

void TlsLink::farewell() {
  // Before the handshake completes no close_notify is sent; afterwards SSL_shutdown queues one and
  // drainSsl tries to send it, ignoring failure.
  if (phase == Phase::Handshake) return;
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
  drainSsl();
}

}  // namespace quorlen::refsvc

#include "tunnel/ssl_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "tunnel/ssl_bio.h"

namespace quorlen {
namespace {

int64_t steadyNs(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t nowNs() { return steadyNs(std::chrono::steady_clock::now()); }

// The largest plaintext of one record; OpenSSL treats a longer DTLS write as
// a fatal error, so such a write is refused before it reaches the library.
constexpr size_t kMaxRecordPlain = 16384;

// A reader waiting for the socket wakes at least this often to try the SSL
// again: a writer may, in a renegotiation, have pulled the reader's data into
// the SSL object while the reader was not looking.
constexpr int64_t kReadSliceMs = 1000;
// A writer that needs to read (renegotiation) competes with the reader for
// incoming bytes, so it retries soon instead of trusting poll alone.
constexpr int64_t kWriteWantsReadSliceMs = 50;

// Milliseconds until the DTLS retransmission timer fires, or -1 when it is off.
int64_t dtlsTimerMs(SSL* ssl) {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl, &tv) != 1) return -1;
  return int64_t(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
}

// Tells a datagram BIO that its socket is connected, so that it sends with
// send() and accepts only the peer's datagrams.
bool markDgramConnected(BIO* bio, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  BIO_ADDR* peer = BIO_ADDR_new();
  if (!peer) return false;
  int ok = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ok = BIO_ADDR_rawmake(peer, AF_INET, &in->sin_addr, sizeof in->sin_addr, in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ok = BIO_ADDR_rawmake(peer, AF_INET6, &in6->sin6_addr, sizeof in6->sin6_addr, in6->sin6_port);
  }
  if (ok) BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
  BIO_ADDR_free(peer);
  return ok == 1;
}

}  // namespace

SslConn::SslConn(UniqueFd fd, SslClientConfig cfg)
    : mode_(cfg.mode),
      label_(std::move(cfg.label)),
      serverName_(std::move(cfg.serverName)),
      requireEms_(cfg.requireExtendedMasterSecret),
      slot_(std::make_unique<PeerCheckSlot>(std::move(cfg.check))),
      fd_(std::move(fd)) {}

SslConn::~SslConn() {
  std::lock_guard lock(lifeMu_);
  waker_.wake();
  releaseLocked();
}

Result<std::unique_ptr<SslConn>> SslConn::clientHandshake(UniqueFd fd, SslClientConfig cfg, SteadyTime deadline) {
  std::unique_ptr<SslConn> c(new SslConn(std::move(fd), std::move(cfg)));
  if (Error err = c->handshake(deadline)) {
    c->close();
    return err;
  }
  return c;
}

Error SslConn::handshake(SteadyTime deadline) {
  // No other thread can see this object yet: the SSL is used without sslMu.
  const std::string what = mode_ == SslMode::Datagram ? "dtls handshake" : "tls handshake";
  auto ctx = newClientCtx(mode_, slot_.get());
  if (!ctx) return wrap(what, ctx.error());
  ctx_ = std::move(*ctx);
  ERR_clear_error();
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return wrap(what, sslCallError(SSL_ERROR_SSL, 0));
  if (mode_ == SslMode::Datagram) {
    BIO* sock = BIO_new_dgram(fd_.get(), BIO_NOCLOSE);
    if (!sock) return wrap(what, sslCallError(SSL_ERROR_SSL, 0));
    BIO* filter = newDatagramFilterBio(&dio_);
    if (!filter) {
      BIO_free(sock);
      return wrap(what, sslCallError(SSL_ERROR_SSL, 0));
    }
    BIO_push(filter, sock);
    SSL_set_bio(ssl_.get(), filter, filter);
    if (!markDgramConnected(sock, fd_.get())) return wrap(what, Error::New("the datagram socket is not connected"));
    // Only the bytes received are ever touched, so the long slots cost address space, not memory.
    rxArea_.reset(new uint8_t[kRxBatch * kMaxDtlsDatagram]);
    for (size_t i = 0; i < kRxBatch; ++i) {
      rxIov_[i] = {rxArea_.get() + i * kMaxDtlsDatagram, kMaxDtlsDatagram};
      rxMsgs_[i].msg_hdr.msg_iov = &rxIov_[i];
      rxMsgs_[i].msg_hdr.msg_iovlen = 1;
    }
  } else {
    BIO* bio = newStreamSocketBio(fd_.get());
    if (!bio) return wrap(what, sslCallError(SSL_ERROR_SSL, 0));
    SSL_set_bio(ssl_.get(), bio, bio);
    // Whole socket reads rather than a header and a body per record: half
    // the system calls on a busy link.
    SSL_set_read_ahead(ssl_.get(), 1);
  }
  // The name only goes out in the ClientHello; nothing verifies it.
  if (!serverName_.empty() && SSL_set_tlsext_host_name(ssl_.get(), serverName_.c_str()) != 1)
    return wrap(what, sslCallError(SSL_ERROR_SSL, 0));
  SSL_set_connect_state(ssl_.get());

  const int64_t deadlineNs = steadyNs(deadline);
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_.get());
    int saved = errno;
    if (r == 1) break;
    int e = SSL_get_error(ssl_.get(), r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      fatal_ = true;
      Error cause = sslCallError(e, saved);
      if (Error refused = slot_->refusal()) return refused;
      return wrap(what, cause);
    }
    int64_t timer = mode_ == SslMode::Datagram ? dtlsTimerMs(ssl_.get()) : -1;
    Error err;
    switch (waitReady(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadlineNs, timer, -1, err)) {
      case Wait::Retry:
        continue;
      case Wait::Timer:
        if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
          fatal_ = true;
          return wrap(what, sslCallError(SSL_ERROR_SSL, 0));
        }
        continue;
      case Wait::Stop:
        return wrap(what, err);
    }
  }
  if (requireEms_ && SSL_get_extms_support(ssl_.get()) != 1)
    return wrap(what, Error::New("the server did not negotiate the extended master secret"));
  if (!SSL_get0_peer_certificate(ssl_.get())) return errNoServerCertificate;
  return {};
}

SslConn::Wait SslConn::waitReady(short events, int64_t deadlineNs, int64_t timerMs, int64_t sliceMs, Error& err) {
  int64_t timeout = -1;
  bool byTimer = false;
  if (deadlineNs != 0) {
    int64_t left = deadlineNs - nowNs();
    if (left <= 0) {
      err = errTimeout;
      return Wait::Stop;
    }
    timeout = (left + 999'999) / 1'000'000;
  }
  if (timerMs >= 0 && (timeout < 0 || timerMs < timeout)) {
    timeout = timerMs;
    byTimer = true;
  }
  if (sliceMs >= 0 && (timeout < 0 || sliceMs < timeout)) {
    timeout = sliceMs;
    byTimer = false;
  }
  switch (waitFd(fd_.get(), events, waker_, timeout)) {
    case WaitResult::Ready:
      return Wait::Retry;
    case WaitResult::Woken:
      err = errConnClosed;
      return Wait::Stop;
    case WaitResult::Failed:
      err = errnoError(errno);
      return Wait::Stop;
    case WaitResult::Timeout:
      break;
  }
  if (deadlineNs != 0 && nowNs() >= deadlineNs) {
    err = errTimeout;
    return Wait::Stop;
  }
  return byTimer ? Wait::Timer : Wait::Retry;
}

Error SslConn::ioError(const char* op, const Error& cause) const {
  std::string ctx(op);
  if (!label_.empty()) ctx += " " + label_;
  return wrap(ctx, cause);
}

bool SslConn::enter() {
  std::lock_guard lock(lifeMu_);
  if (released_ || waker_.woken()) return false;
  ++users_;
  return true;
}

void SslConn::leave() {
  std::lock_guard lock(lifeMu_);
  if (--users_ == 0 && waker_.woken()) releaseLocked();
}

void SslConn::releaseLocked() {
  if (released_) return;
  released_ = true;
  {
    std::lock_guard lock(sslMu_);
    if (ssl_ && !fatal_ && !writeBroken_ && SSL_is_init_finished(ssl_.get())) {
      // One try at close_notify, without waiting: the peer learns at once that
      // the link is gone, and a full socket buffer costs nothing but the alert.
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    ssl_.reset();
    ctx_.reset();
  }
  fd_.reset();
}

void SslConn::close() {
  std::lock_guard lock(lifeMu_);
  waker_.wake();
  if (users_ == 0) releaseLocked();
}

void SslConn::setReadDeadline(std::optional<SteadyTime> t) {
  readDeadlineNs_.store(t ? steadyNs(*t) : 0, std::memory_order_relaxed);
}

void SslConn::setWriteDeadline(std::optional<SteadyTime> t) {
  writeDeadlineNs_.store(t ? steadyNs(*t) : 0, std::memory_order_relaxed);
}

namespace {
// Leaves the connection when an operation ends, however it ends.
template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;
}  // namespace

Result<size_t> SslConn::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (!enter()) return ioError("read", errConnClosed);
  OnExit leaving{[this] { leave(); }};
  if (mode_ == SslMode::Datagram) return readDatagram(buf);
  const int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    int e = SSL_ERROR_NONE;
    Error err;
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      int r = SSL_read(ssl_.get(), buf.data(), want);
      int saved = errno;
      if (r > 0) return static_cast<size_t>(r);
      e = SSL_get_error(ssl_.get(), r);
      err = readFailure(e, saved);
    }
    if (err) return ioError("read", err);
    switch (waitReady(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, readDeadlineNs_.load(std::memory_order_relaxed), -1,
                      kReadSliceMs, err)) {
      case Wait::Retry:
      case Wait::Timer:
        continue;
      case Wait::Stop:
        return ioError("read", err);
    }
  }
}

Result<size_t> SslConn::readDatagram(std::span<uint8_t> buf) {
  const int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    std::span<const uint8_t> fresh;
    if (!sslMayHoldRecords_ && rxNext_ == rxCount_) {
      // What the socket holds, up to a batch, in one call.
      int n = ::recvmmsg(fd_.get(), rxMsgs_.data(), kRxBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        rxNext_ = 0;
        rxCount_ = static_cast<size_t>(n);
      } else {
        const int err = n == 0 ? EAGAIN : errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
          std::lock_guard lock(sslMu_);
          fatal_ = true;
          return ioError("read", errnoError(err));
        }
        int64_t timer = -1;
        {
          std::lock_guard lock(sslMu_);
          timer = dtlsTimerMs(ssl_.get());
        }
        Error stop;
        switch (waitReady(POLLIN, readDeadlineNs_.load(std::memory_order_relaxed), timer, kReadSliceMs, stop)) {
          case Wait::Retry:
            break;
          case Wait::Timer:
            retransmit();
            break;
          case Wait::Stop:
            return ioError("read", stop);
        }
        // A writer may have let the SSL read records meanwhile (renegotiation).
        sslMayHoldRecords_ = true;
        continue;
      }
    }
    if (!sslMayHoldRecords_) {
      const mmsghdr& m = rxMsgs_[rxNext_];
      const uint8_t* slot = rxArea_.get() + rxNext_ * kMaxDtlsDatagram;
      ++rxNext_;
      // An empty datagram holds no record; a cut one cannot be a valid record.
      if (m.msg_len == 0 || (m.msg_hdr.msg_flags & MSG_TRUNC)) continue;
      fresh = std::span<const uint8_t>(slot, m.msg_len);
    }
    Error err;
    {
      std::lock_guard lock(sslMu_);
      dio_.feeding = true;
      dio_.in = fresh;
      ERR_clear_error();
      int r = SSL_read(ssl_.get(), buf.data(), want);
      int saved = errno;
      dio_.feeding = false;
      dio_.in = {};
      if (r > 0) {
        if (r == want && SSL_pending(ssl_.get()) > 0) {
          // OpenSSL hands out the rest of a long record on the next read;
          // drop it here so the next read starts with the next record.
          uint8_t scratch[1024];
          for (int i = 0; i < 64 && SSL_pending(ssl_.get()) > 0; ++i) SSL_read(ssl_.get(), scratch, sizeof scratch);
          ERR_clear_error();
          sslMayHoldRecords_ = SSL_has_pending(ssl_.get()) == 1;
          return ioError("read", Error::New("message longer than the read buffer"));
        }
        // One datagram may carry several records.
        sslMayHoldRecords_ = SSL_has_pending(ssl_.get()) == 1;
        return static_cast<size_t>(r);
      }
      sslMayHoldRecords_ = false;
      // Wanting more holds no data for the caller (a handshake message, a
      // dropped record): on to the next datagram.
      err = readFailure(SSL_get_error(ssl_.get(), r), saved);
    }
    if (err) return ioError("read", err);
  }
}

Error SslConn::readFailure(int sslErr, int savedErrno) {
  if (sslErr == SSL_ERROR_WANT_READ || sslErr == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return {};
  }
  if (sslErr == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return errEOF;
  }
  fatal_ = true;
  return sslCallError(sslErr, savedErrno);
}

void SslConn::retransmit() {
  std::lock_guard lock(sslMu_);
  ERR_clear_error();
  DTLSv1_handle_timeout(ssl_.get());
  ERR_clear_error();
}

Error SslConn::readFull(std::span<uint8_t> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = read(buf.subspan(have));
    if (!n) {
      if (have > 0 && is(n.error(), errEOF)) return ioError("read", errUnexpectedEOF);
      return n.error();
    }
    have += *n;
  }
  return {};
}

Error SslConn::write(std::span<const uint8_t> data) {
  if (mode_ == SslMode::Datagram && data.empty()) return ioError("write", Error::New("empty datagram"));
  if (mode_ == SslMode::Datagram && data.size() > kMaxRecordPlain)
    return ioError("write", Error::New("message too long for one record"));
  if (data.empty()) return {};
  if (!enter()) return ioError("write", errConnClosed);
  OnExit leaving{[this] { leave(); }};
  if (mode_ == SslMode::Datagram) return writeDatagram(data);
  const int len = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
  for (;;) {
    int e = SSL_ERROR_NONE;
    Error err;
    {
      std::lock_guard lock(sslMu_);
      if (writeBroken_) return writeBroken_;
      ERR_clear_error();
      int r = SSL_write(ssl_.get(), data.data(), len);
      int saved = errno;
      if (r > 0) return {};
      e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        fatal_ = true;
        err = sslCallError(e, saved);
      }
    }
    if (err) return ioError("write", err);
    int64_t slice = e == SSL_ERROR_WANT_READ ? kWriteWantsReadSliceMs : -1;
    switch (waitReady(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writeDeadlineNs_.load(std::memory_order_relaxed), -1,
                      slice, err)) {
      case Wait::Retry:
      case Wait::Timer:
        continue;
      case Wait::Stop: {
        // Part of a record may sit in OpenSSL's buffer; any other bytes
        // written after it would corrupt the stream.
        Error out = ioError("write", err);
        std::lock_guard lock(sslMu_);
        writeBroken_ = out;
        return out;
      }
    }
  }
}

Error SslConn::writeDatagram(std::span<const uint8_t> data) {
  const int len = static_cast<int>(data.size());
  for (;;) {
    int e = SSL_ERROR_NONE;
    int64_t timer = -1;
    Error err;
    {
      std::lock_guard lock(sslMu_);
      dio_.clearOut();
      dio_.capturing = true;
      ERR_clear_error();
      int r = SSL_write(ssl_.get(), data.data(), len);
      int saved = errno;
      dio_.capturing = false;
      if (r <= 0) {
        e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();
          timer = dtlsTimerMs(ssl_.get());
        } else {
          fatal_ = true;
          err = sslCallError(e, saved);
        }
      }
    }
    // Writers are serialised: out stays ours after the lock is released.
    if (Error sent = sendCaptured()) return sent;
    if (err) return ioError("write", err);
    if (e == SSL_ERROR_NONE) return {};
    if (e == SSL_ERROR_WANT_WRITE) {
      // The record went nowhere: a datagram lost on the way out.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    // The SSL needs to read first (renegotiation): the reader competes for
    // the incoming datagrams, so retry soon instead of trusting poll alone.
    switch (waitReady(POLLIN, writeDeadlineNs_.load(std::memory_order_relaxed), timer, kWriteWantsReadSliceMs, err)) {
      case Wait::Retry:
        continue;
      case Wait::Timer:
        retransmit();
        continue;
      case Wait::Stop:
        return ioError("write", err);
    }
  }
}

Error SslConn::sendCaptured() {
  size_t off = 0;
  for (size_t i = 0; i < dio_.count; ++i) {
    const size_t n = dio_.sizes[i];
    for (;;) {
      if (::send(fd_.get(), dio_.out.data() + off, n, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      // No room in the socket and the like: the datagram is lost, as UDP may lose it.
      if (BIO_dgram_non_fatal_error(err)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      dio_.clearOut();
      std::lock_guard lock(sslMu_);
      fatal_ = true;
      return ioError("write", errnoError(err));
    }
    off += n;
  }
  dio_.clearOut();
  return {};
}

}  // namespace quorlen

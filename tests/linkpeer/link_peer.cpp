/*
 * Runs a loopback server that speaks DTLS 1.2 on UDP and TLS on TCP at one shared port number,
 * each transport on its own thread and serving one client at a time. A loop waits for a datagram
 * or a connection, builds an SSL session for it and hands it to serve. serve finishes the
 * handshake, then reads: each DTLS record is one message, while TLS bytes go through a
 * FrameReader. onMessage records each message under mu_, wakes waitReceived, answers an auth
 * message with the configured Reply and echoes a packet message. sendRaw queues bytes per
 * transport and pokes that transport's eventfd so serve's poll wakes and sendQueued writes them.
 */
#include "linkpeer/link_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tunnel/ssl_bio.h"
#include "tunnel/wire.h"

namespace quorlen::linkpeer {
namespace {

using Clock = std::chrono::steady_clock;

// Deleter that lets a Session's unique_ptr free its SSL when the loop iteration ends.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Prints the errno text and aborts; used only for set-up failures that the peer cannot go on
// without.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "linkpeer: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// DTLS is held to exactly 1.2 by both bounds, while TLS only has a 1.2 floor. The ems flag matters
// only for DTLS contexts, because the TLS context is always built with true.
SSL_CTX* makeCtx(bool dtls, const TestCert& cert, bool ems) {
  SSL_CTX* ctx = SSL_CTX_new(dtls ? DTLS_server_method() : TLS_server_method());
  if (!ctx) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, dtls ? DTLS1_2_VERSION : TLS1_2_VERSION);
  if (dtls) SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1)
    fail("certificate");
  if (dtls && !ems) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
  return ctx;
}

// Compares only the port and the IPv4 address.
bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The source of the next datagram waiting on fd, if any.
std::optional<sockaddr_in> peekSource(int fd) {
  // MSG_PEEK leaves the datagram queued for the SSL BIO to read later. One byte is enough because
  // only the source address is wanted, and MSG_DONTWAIT gives nullopt when nothing is waiting.
  sockaddr_in src{};
  socklen_t len = sizeof src;
  uint8_t b;
  if (::recvfrom(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&src), &len) < 0) return std::nullopt;
  return src;
}

// Reading an eventfd resets its counter, so poll stops reporting it readable. On an empty
// nonblocking eventfd the read just fails, which is why the result is ignored.
void drainEvent(int fd) {
  uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

// Empty and Silent both give no bytes, but onMessage returns before sending for Silent on either
// transport and for Empty on DTLS. On TLS, Empty goes to encodeFrame as an empty message.
std::vector<uint8_t> replyBytes(Reply r) {
  switch (r) {
    case Reply::Accept:
      return {msgAccepted};
    case Reply::AcceptWithTrailer:
      return {msgAccepted, 0xaa, 0xbb, 0xcc};
    case Reply::UnknownSession:
      return {msgUnknownSession};
    case Reply::OtherType:
      return {9};
    case Reply::Empty:
    case Reply::Silent:
      break;
  }
  return {};
}

}  // namespace

// Per-client state that lives on the loop's stack for one serve call. fd is not owned here: it is
// either udp_ or the accepted connection.
struct LinkPeer::Session {
  Via via;
  int fd;
  const Waker* stop;
  int outbox;  // eventfd of this transport's outbox
  std::unique_ptr<SSL, SslFree> ssl;
  sockaddr_in client{};  // DTLS: the client's address
  FrameReader frames{kMaxFrameLength};
  // Set by a failed handshake, a failed write or a framing error. On TLS it also skips
  // SSL_shutdown.
  bool failed = false;
  // Once set, serve neither reads nor sends queued bytes. TLS stops polling its socket, and
  // incoming DTLS records are dropped.
  bool stalled = false;
};

LinkPeer::LinkPeer(PeerOptions opts) : opts_(std::move(opts)) {
  cert_ = opts_.cert ? *opts_.cert : makeSelfSignedCert();
  // Nonblocking, so drainEvent never blocks on an eventfd that is already empty.
  udpOutbox_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  tcpOutbox_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!udpOutbox_.valid() || !tcpOutbox_.valid()) fail("eventfd");
  dtlsCtx_.reset(makeCtx(true, cert_, opts_.extendedMasterSecret), SSL_CTX_free);
  tlsCtx_.reset(makeCtx(false, cert_, true), SSL_CTX_free);

  // Bind TCP on an ephemeral port, then UDP on the same number; retry with
  // another port when the UDP one is taken.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    // One attempt: the kernel picks the TCP port, then UDP binds that same number. If the UDP bind
    // hits EADDRINUSE, t is closed at the end of the iteration and the loop tries a new port, up
    // to 50 times. With neither transport enabled, port_ stays 0 and construction aborts.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t want = 0;
    UniqueFd t, u;
    if (opts_.tcp) {
      t = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!t.valid() || ::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t.get(), 16) != 0)
        fail("tcp listen");
      socklen_t len = sizeof a;
      ::getsockname(t.get(), reinterpret_cast<sockaddr*>(&a), &len);
      want = ntohs(a.sin_port);
    }
    if (opts_.udp) {
      u = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!u.valid()) fail("udp socket");
      a.sin_port = htons(want);
      if (::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno == EADDRINUSE && opts_.tcp) continue;
        fail("udp bind");
      }
      // Reads the port back because, when only UDP is on, want was 0 and the kernel chose it.
      socklen_t len = sizeof a;
      ::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &len);
      want = ntohs(a.sin_port);
    }
    port_ = want;
    tcp_ = std::move(t);
    udp_ = std::move(u);
  }
  if (port_ == 0) fail("no port for both UDP and TCP");
  // The threads start only after the sockets are moved into members, since the loops read udp_ and
  // tcp_.
  if (udp_.valid()) udpThread_ = std::thread([this] { udpLoop(); });
  if (tcp_.valid()) tcpThread_ = std::thread([this] { tcpLoop(); });
}

// stop_ ends the TCP loop and stopUdp_ ends the UDP loop. serve and writeAll also wait on these
// wakers, so a session in progress returns after its next poll.
LinkPeer::~LinkPeer() {
  stop_.wake();
  stopUdp_.wake();
  if (udpThread_.joinable()) udpThread_.join();
  if (tcpThread_.joinable()) tcpThread_.join();
}

std::string LinkPeer::addr() const { return "127.0.0.1:" + std::to_string(port_); }

// Only the UDP thread and socket go away. The destructor wakes stopUdp_ again, but finds nothing
// left to join.
void LinkPeer::refuseUdp() {
  stopUdp_.wake();
  if (udpThread_.joinable()) udpThread_.join();
  udp_.reset();
}

// The lock covers only the queue, and the eventfd write wakes that transport's serve. The bytes
// are later written as they are, unframed even on TLS. If no session is active, they wait in
// outbox_ until the next session on that transport reaches sendQueued.
void LinkPeer::sendRaw(Via via, std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mu_);
    outbox_.emplace_back(via, std::move(bytes));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(via == Via::Dtls ? udpOutbox_.get() : tcpOutbox_.get(), &one, sizeof one);
}

std::vector<Received> LinkPeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Returns true as soon as count messages are held, and false once within runs out.
bool LinkPeer::waitReceived(size_t count, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return received_.size() >= count; });
}

// All DTLS clients share one socket. Each session is tied to the source of the first waiting
// datagram, and when another source sends, serve returns and this loop starts a new session for
// it.
void LinkPeer::udpLoop() {
  for (;;) {
    if (waitFd(udp_.get(), POLLIN, stopUdp_, -1) != WaitResult::Ready) return;
    auto src = peekSource(udp_.get());
    if (!src) continue;
    Session s{Via::Dtls, udp_.get(), &stopUdp_, udpOutbox_.get(), nullptr};
    s.client = *src;
    s.ssl.reset(SSL_new(dtlsCtx_.get()));
    BIO* bio = BIO_new_dgram(udp_.get(), BIO_NOCLOSE);
    BIO_ADDR* peer = BIO_ADDR_new();
    BIO_ADDR_rawmake(peer, AF_INET, &src->sin_addr, sizeof src->sin_addr, src->sin_port);
    BIO_dgram_set_peer(bio, peer);
    BIO_ADDR_free(peer);
    SSL_set_bio(s.ssl.get(), bio, bio);
    // The MTU is fixed at 1500 rather than queried from the socket.
    SSL_set_options(s.ssl.get(), SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(s.ssl.get(), 1500);
    SSL_set_accept_state(s.ssl.get());
    ++dtlsSessions_;
    serve(s);
    // Clears errors left by this session so they cannot colour SSL_get_error in the next one.
    ERR_clear_error();
  }
}

// Connections beyond the current one wait in the listen backlog of 16 until serve returns.
void LinkPeer::tcpLoop() {
  for (;;) {
    if (waitFd(tcp_.get(), POLLIN, stop_, -1) != WaitResult::Ready) return;
    UniqueFd c(::accept4(tcp_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!c.valid()) continue;
    ++tcpAccepted_;
    Session s{Via::Tls, c.get(), &stop_, tcpOutbox_.get(), nullptr};
    s.ssl.reset(SSL_new(tlsCtx_.get()));
    BIO* bio = newStreamSocketBio(c.get());  // no SIGPIPE when the client has gone
    SSL_set_bio(s.ssl.get(), bio, bio);
    SSL_set_accept_state(s.ssl.get());
    serve(s);
    // Sends close_notify only after a session that finished its handshake without a failure.
    if (!s.failed && SSL_is_init_finished(s.ssl.get())) SSL_shutdown(s.ssl.get());
    ERR_clear_error();
  }
}

namespace {
// Writes all of data: waits for room (bounded), gives up when stopped.
bool writeAll(SSL* ssl, int fd, const Waker& stop, const uint8_t* data, size_t n, bool dtls) {
  // Retries WANT_READ and WANT_WRITE by polling for the direction asked, with a 5 s deadline. On
  // DTLS, WANT_WRITE counts as sent. Any other error, the deadline or the stop waker gives false.
  if (n == 0) return true;
  const auto end = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    ERR_clear_error();
    int r = SSL_write(ssl, data, static_cast<int>(n));
    if (r > 0) return true;
    int e = SSL_get_error(ssl, r);
    if (dtls && e == SSL_ERROR_WANT_WRITE) return true;  // dropped, as datagrams are
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (waitFd(fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, stop, left) != WaitResult::Ready) return false;
  }
}
}  // namespace

// Every message is recorded before any reply, whatever its type, so waitReceived sees it even if
// the reply fails. Types other than auth and packet get no answer.
void LinkPeer::onMessage(Session& s, std::vector<uint8_t> msg) {
  {
    std::lock_guard lock(mu_);
    received_.push_back({s.via, msg});
  }
  cv_.notify_all();
  const bool dtls = s.via == Via::Dtls;
  std::vector<uint8_t> out;
  bool send = false;
  if (!msg.empty() && msg[0] == msgAuth) {
    // Set before the reply goes out: the reply is still sent, but nothing is read after it.
    s.stalled = opts_.stallAfterAuth;
    Reply r = dtls ? opts_.dtlsReply : opts_.tlsReply;
    if (r == Reply::Silent || (dtls && r == Reply::Empty)) return;
    out = replyBytes(r);
    send = true;
  } else if (!msg.empty() && msg[0] == msgPacket) {
    out = std::move(msg);
    send = true;
  }
  if (!send) return;
  // Over TLS replies are framed; over DTLS the record boundary is the frame.
  if (!dtls) {
    std::vector<uint8_t> framed;
    encodeFrame(out, framed);
    out = std::move(framed);
  }
  if (!writeAll(s.ssl.get(), s.fd, *s.stop, out.data(), out.size(), dtls)) s.failed = true;
}

// Takes only this transport's entries, in order, under the lock, then writes outside it so sendRaw
// never waits on a slow write. After the first failed write, the rest of the taken messages are
// dropped.
void LinkPeer::sendQueued(Session& s) {
  std::vector<std::vector<uint8_t>> mine;
  {
    std::lock_guard lock(mu_);
    for (auto it = outbox_.begin(); it != outbox_.end();) {
      if (it->first == s.via) {
        mine.push_back(std::move(it->second));
        it = outbox_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& m : mine) {
    if (!writeAll(s.ssl.get(), s.fd, *s.stop, m.data(), m.size(), s.via == Via::Dtls)) {
      s.failed = true;
      return;
    }
  }
}

// Drives one client: handshake (at most 5 s), then messages until the client
// leaves, an error, the peer stops, or (DTLS) another client starts talking.
void LinkPeer::serve(Session& s) {
  const bool dtls = s.via == Via::Dtls;
  const auto handshakeEnd = Clock::now() + std::chrono::seconds(5);
  bool established = false;
  // Larger than a 1500-byte DTLS record and than the 16 KiB TLS record payload.
  std::vector<uint8_t> buf(20000);
  for (;;) {
    int want = POLLIN;
    if (!established) {
      ERR_clear_error();
      // Called again on every pass until it returns 1.
      int r = SSL_accept(s.ssl.get());
      if (r == 1) {
        established = true;
        if (dtls) ++dtlsHandshakes_;
      } else {
        int e = SSL_get_error(s.ssl.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          s.failed = true;
          return;
        }
        if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      }
    }
    if (established && !s.stalled) {
      sendQueued(s);
      // At most 1000 reads per pass, so the stop, outbox and DTLS source checks still come round
      // under a steady stream.
      for (int i = 0; i < 1000 && !s.failed && !s.stalled; ++i) {
        ERR_clear_error();
        int r = SSL_read(s.ssl.get(), buf.data(), static_cast<int>(buf.size()));
        if (r <= 0) {
          int e = SSL_get_error(s.ssl.get(), r);
          if (e == SSL_ERROR_WANT_READ) break;
          if (e == SSL_ERROR_WANT_WRITE) {
            want = POLLOUT;
            break;
          }
          // A close_notify from the client is a normal end; any other error marks the session
          // failed.
          if (e != SSL_ERROR_ZERO_RETURN) s.failed = true;
          return;
        }
        if (dtls) {
          onMessage(s, std::vector<uint8_t>(buf.begin(), buf.begin() + r));
          continue;
        }
        std::span<const uint8_t> in(buf.data(), static_cast<size_t>(r));
        // feed returns the bytes it consumed. If a message sets stalled, whatever is left in the
        // buffer is discarded.
        while (!in.empty() && !s.failed && !s.stalled) {
          in = in.subspan(s.frames.feed(in));
          if (s.frames.error()) {
            s.failed = true;
            return;
          }
          if (s.frames.ready()) {
            auto m = s.frames.message();
            onMessage(s, std::vector<uint8_t>(m.begin(), m.end()));
            s.frames.next();
          }
        }
      }
      if (s.failed) return;
    }

    // For DTLS the wait shrinks to the retransmit timer, rounded up: 0 s 1500 µs gives
    // (1500+999)/1000 = 2 ms.
    int64_t timeout = 200;
    if (dtls) {
      timeval tv{};
      if (DTLSv1_get_timeout(s.ssl.get(), &tv) == 1)
        timeout = std::min<int64_t>(timeout, int64_t(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000);
    }
    if (!established && Clock::now() >= handshakeEnd) {
      s.failed = true;
      return;
    }
    // With no events asked for, poll wakes only on stop, the outbox, the timeout or a socket
    // error.
    if (s.stalled && !dtls) want = 0;  // leave the client's bytes in the socket
    pollfd p[3] = {{s.fd, static_cast<short>(want), 0}, {s.stop->fd(), POLLIN, 0}, {s.outbox, POLLIN, 0}};
    int n = ::poll(p, 3, static_cast<int>(timeout));
    // A poll error other than EINTR ends the session without marking it failed.
    if (n < 0 && errno != EINTR) return;
    if (s.stop->woken()) return;
    if (n > 0 && p[2].revents) drainEvent(s.outbox);
    if (n > 0 && dtls && p[0].revents) {
      auto src = peekSource(s.fd);
      // The peeked datagram stays queued for the new session.
      if (src && !sameAddr(*src, s.client)) return;  // a new client: the loop takes it from here
      if (src && s.stalled) {
        uint8_t b;
        // A one-byte recv removes the whole datagram, so poll does not keep reporting it while
        // stalled.
        [[maybe_unused]] auto n = ::recv(s.fd, &b, 1, MSG_DONTWAIT);  // drop the record unread
      }
    }
    // A poll timeout lets OpenSSL resend a handshake flight whose timer has expired.
    if (n == 0 && dtls) {
      ERR_clear_error();
      DTLSv1_handle_timeout(s.ssl.get());
    }
  }
}

}  // namespace quorlen::linkpeer

/*
 * Implements the test data-link peer on raw sockets and OpenSSL. dial must run first: it opens a
 * UDP or TCP socket, makes it nonblocking, wraps it in a DTLS or TLS client that skips certificate
 * checks, and drives the handshake. send, recv and recvData then move whole messages. Over TLS
 * each message gets a two-byte big-endian length prefix; over DTLS each message is one record.
 * Every loop polls the socket in short slices against a steady-clock deadline. The free functions
 * build raw messages: the authentication message and type-2 messages carrying an IPv4 header or an
 * Ethernet frame.
 */
#include "test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace quorlen::refsvc::testing {
namespace {
// Uses the monotonic clock, so deadlines do not move when the wall clock changes.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The BIO was created with BIO_NOCLOSE and does not own the descriptor, so the socket is closed
// here, after the SSL objects are freed.
TestPeer::~TestPeer() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool TestPeer::dial(const std::string& host, uint16_t port, bool dtls, int timeoutMs, uint16_t localPort) {
  dtls_ = dtls;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    err_ = "bad host";
    return false;
  }
  fd_ = ::socket(AF_INET, (dtls ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  // An optional fixed source port, bound on loopback, lets a test choose the port it sends from.
  if (localPort != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      err_ = std::string("bind: ") + std::strerror(errno);
      return false;
    }
  }
  // For UDP, connect fixes the remote address, so the socket exchanges datagrams with that server
  // only.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err_ = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  if (!dtls) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // The socket becomes nonblocking only after the blocking connect. From here on, SSL calls return
  // WANT_READ or WANT_WRITE, which the loops handle.
  int fl = 1;
  ::ioctl(fd_, FIONBIO, &fl);
  ctx_ = SSL_CTX_new(dtls ? DTLS_client_method() : TLS_client_method());
  // The server certificate is not verified; tests check it through certSha256 instead.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  if (dtls) SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  else SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  ssl_ = SSL_new(ctx_);
  BIO* bio = dtls ? BIO_new_dgram(fd_, BIO_NOCLOSE) : BIO_new_socket(fd_, BIO_NOCLOSE);
  // Gives the datagram BIO the peer address, which matches the connected socket.
  if (dtls) BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &sa);
  SSL_set_bio(ssl_, bio, bio);
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      err_ = std::string("handshake: ") + buf + " (errno " + std::to_string(errno) + ")";
      ERR_clear_error();
      return false;
    }
    if (nowMs() > deadline) {
      err_ = "handshake timed out";
      return false;
    }
    // Waits at most 50 ms and then retries. For DTLS, DTLSv1_handle_timeout resends the last
    // flight once its timer has expired, so a lost datagram does not stall the handshake.
    waitReadable(50);
    if (dtls) DTLSv1_handle_timeout(ssl_);
  }
}

uint16_t TestPeer::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Returns 0 before dial or when getsockname fails.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool TestPeer::extendedMasterSecret() const { return ssl_ && SSL_get_extms_support(ssl_) == 1; }
std::string TestPeer::protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

// Hashes the DER encoding of the leaf certificate. The result is all zeros when the server sent no
// certificate.
std::array<uint8_t, 32> TestPeer::certSha256() const {
  std::array<uint8_t, 32> d{};
  X509* c = SSL_get1_peer_certificate(ssl_);
  if (!c) return d;
  unsigned char* der = nullptr;
  int n = i2d_X509(c, &der);
  SHA256(der, static_cast<size_t>(n), d.data());
  OPENSSL_free(der);
  X509_free(c);
  return d;
}

bool TestPeer::waitReadable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

bool TestPeer::send(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> buf;
  if (dtls_) {
    buf = msg;
  } else {
    // Example: a 300-byte message gets the prefix 0x01 0x2C.
    buf.push_back(static_cast<uint8_t>(msg.size() >> 8));
    buf.push_back(static_cast<uint8_t>(msg.size()));
    buf.insert(buf.end(), msg.begin(), msg.end());
  }
  // Allows 2 s in total. Only WANT_WRITE is retried, each time after waiting up to 20 ms for the
  // socket to become writable.
  const int64_t deadline = nowMs() + 2000;
  for (;;) {
    int r = SSL_write(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) return true;
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e != SSL_ERROR_WANT_WRITE || nowMs() > deadline) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
}

bool TestPeer::sendAuth(uint64_t session, const std::array<uint8_t, 32>& key) { return send(authMessage(session, key)); }

// SSL_read may return fewer bytes than asked, so this loops until n bytes arrive. Protocol errors
// or a peer close set closed_; a time-out returns false and leaves closed_ unset.
bool TestPeer::readExact(uint8_t* p, size_t n, int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  size_t got = 0;
  while (got < n) {
    int r = SSL_read(ssl_, p + got, static_cast<int>(n - got));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
      closed_ = true;
      return false;
    }
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    waitReadable(static_cast<int>(left < 50 ? left : 50));
  }
  return true;
}

std::optional<std::vector<uint8_t>> TestPeer::recv(int timeoutMs) {
  if (closed_) return std::nullopt;
  if (dtls_) {
    // Each SSL_read returns at most one DTLS record, so one read yields one whole message.
    std::vector<uint8_t> buf(4096);
    const int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
      int r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        buf.resize(static_cast<size_t>(r));
        return buf;
      }
      int e = SSL_get_error(ssl_, r);
      ERR_clear_error();
      // On this path SSL_ERROR_SYSCALL is not treated as closed and is retried until the deadline.
      if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL) {
        closed_ = true;
        return std::nullopt;
      }
      int64_t left = deadline - nowMs();
      if (left <= 0) return std::nullopt;
      waitReadable(static_cast<int>(left < 50 ? left : 50));
    }
  }
  uint8_t len[2];
  if (!readExact(len, 2, timeoutMs)) return std::nullopt;
  // The length is big-endian; a zero length yields an empty message without reading more.
  std::vector<uint8_t> body(static_cast<size_t>(len[0] << 8 | len[1]));
  // Header and body each get the full timeoutMs, so the total wait can reach twice that.
  if (!body.empty() && !readExact(body.data(), body.size(), timeoutMs)) return std::nullopt;
  return body;
}

std::optional<std::vector<uint8_t>> TestPeer::recvData(int timeoutMs) {
  const int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) return std::nullopt;
    auto m = recv(static_cast<int>(left));
    // Returns a time-out, a close, an empty message or any message whose first byte is not 3. Each
    // recv call gets only the time still left.
    if (!m || m->empty() || (*m)[0] != 3) return m;
  }
}

void TestPeer::close() {
  // Sends close_notify only if the link is still open. After this, recv returns nothing at once.
  // The descriptor stays open until destruction.
  if (ssl_ && !closed_) SSL_shutdown(ssl_);
  closed_ = true;
}

// Layout is type byte 1, the session as 8 big-endian bytes, then the 32-byte key: 41 bytes in all.
std::vector<uint8_t> authMessage(uint64_t session, const std::array<uint8_t, 32>& key) {
  std::vector<uint8_t> m{1};
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(session >> (8 * i)));
  m.insert(m.end(), key.begin(), key.end());
  return m;
}

// 22 bytes: type byte 2, a 20-byte IPv4 header with its checksum left at zero, then the tag. 0x45
// means version 4 with a five-word header. The total length is 21 (header plus tag), TTL is 64 and
// the protocol is 17 (UDP).
std::vector<uint8_t> ipv4Packet(uint32_t src, uint32_t dst, uint8_t tag) {
  std::vector<uint8_t> m(1 + 21, 0);
  m[0] = 2;
  m[1] = 0x45;
  m[1 + 3] = 21;
  m[1 + 8] = 64;
  m[1 + 9] = 17;
  for (int i = 0; i < 4; ++i) {
    // Writes the addresses most significant byte first, so 0x0A000001 becomes 10.0.0.1.
    m[1 + 12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    m[1 + 16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  m[1 + 20] = tag;
  return m;
}

std::vector<uint8_t> ethFrame(const std::array<uint8_t, 6>& dst, const std::array<uint8_t, 6>& src, uint8_t tag) {
  // 16 bytes: type 2, destination MAC, source MAC, ethertype 0x88B5, then the tag.
  std::vector<uint8_t> m{2};
  m.insert(m.end(), dst.begin(), dst.end());
  m.insert(m.end(), src.begin(), src.end());
  m.push_back(0x88);
  m.push_back(0xb5);  // local experimental ethertype
  m.push_back(tag);
  return m;
}

}  // namespace quorlen::refsvc::testing

// Relay throughput of one data endpoint on loopback: pairs of clients in
// one room, each sender flooding its partner with IPv4 packets through the
// relay for a few seconds. Prints packets per second sent, relayed and
// received. A measurement, not a test: nothing here passes or fails.
//
//   quorlen-refservice-bench [--seconds 5] [--pairs 1] [--size 1200] [--tls]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "refservice/data_endpoint.h"

using namespace quorlen;
using namespace quorlen::refsvc;

namespace {

class Directory : public SessionDirectory {
 public:
  // Grants every session regardless of its key, in room "bench". The address is a fixed base plus
  // the session id, so the client dialed as session 2 is reached at base + 2, the destination main
  // writes for its pair.
  std::optional<SessionGrant> authenticate(uint64_t id, const SessionKey&) override {
    return SessionGrant{"bench", false, 0xC6130000u + static_cast<uint32_t>(id), 24};
  }
};

struct Client {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool stream = false;

  // Makes a socket, then a TLS or DTLS session over it, then sends the authentication and waits
  // for one reply. Returns false at the first step that fails. The caller owns the half-built
  // state either way, and the destructor releases it.
  bool dial(uint16_t port, bool tls, uint64_t session) {
    stream = tls;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = ::socket(AF_INET, tls ? SOCK_STREAM : SOCK_DGRAM, 0);
    // A 4 MiB receive buffer lets the receiver fall behind a flooding sender without the kernel
    // dropping as many datagrams.
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    if (tls) {
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ctx = SSL_CTX_new(tls ? TLS_client_method() : DTLS_client_method());
    ssl = SSL_new(ctx);
    BIO* b = tls ? BIO_new_socket(fd, BIO_NOCLOSE) : BIO_new_dgram(fd, BIO_NOCLOSE);
    // Marks the datagram BIO as connected to the endpoint's address, which connect already fixed
    // for the socket.
    if (!tls) BIO_ctrl(b, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &sa);
    SSL_set_bio(ssl, b, b);
    if (SSL_connect(ssl) != 1) return false;
    // Type byte 1, the session id in big-endian order in bytes 1..8, and 32 zero bytes after it,
    // which the bench Directory never checks.
    uint8_t auth[41] = {1};
    for (int i = 0; i < 8; ++i) auth[1 + i] = static_cast<uint8_t>(session >> (56 - 8 * i));
    if (!send(auth, sizeof auth)) return false;
    uint8_t reply[64];
    int r = SSL_read(ssl, reply, sizeof reply);
    // A stream reply starts with the 2-byte frame length, so its type byte is at index 2; over
    // DTLS each record is one message and the type byte is at index 0. Both must be 4.
    return stream ? r >= 3 && reply[2] == 4 : r >= 1 && reply[0] == 4;
  }
  bool send(const uint8_t* m, size_t n) {
    // Over DTLS each SSL_write is one record and one message, so no framing is added.
    if (!stream) return SSL_write(ssl, m, static_cast<int>(n)) > 0;
    // main caps size at 1600, so n + 2 stays within this buffer.
    uint8_t frame[4096];
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    std::memcpy(frame + 2, m, n);
    return SSL_write(ssl, frame, static_cast<int>(n + 2)) > 0;
  }
  // Reads what is there (bounded by the socket's time-out) and counts the
  // packet messages in it; -1 on a failure or time-out.
  int recvCount() {
    uint8_t buf[16384];
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r <= 0) return -1;
    // Only the first message in the record is looked at, and it counts when its type byte is 2.
    if (!stream) return buf[0] == 2 ? 1 : 0;
    acc.insert(acc.end(), buf, buf + r);
    int count = 0;
    size_t off = 0;
    // Counts complete frames and keeps a partial one for the next read. For example, 1210 buffered
    // bytes that start with a length of 1201 give one frame of 1203 bytes, and the last 7 bytes
    // stay in acc.
    while (acc.size() - off >= 2) {
      size_t n = size_t{acc[off]} << 8 | acc[off + 1];
      if (acc.size() - off < 2 + n) break;
      if (n > 0 && acc[off + 2] == 2) ++count;
      off += 2 + n;
    }
    acc.erase(acc.begin(), acc.begin() + static_cast<long>(off));
    return count;
  }
  std::vector<uint8_t> acc;  // undelivered stream bytes
  ~Client() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, pairs = 1, size = 1200;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls") tls = true;
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
    else if (a == "--pairs" && i + 1 < argc) pairs = std::atoi(argv[++i]);
    else if (a == "--size" && i + 1 < argc) size = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--pairs N] [--size BYTES] [--tls]\n", argv[0]);
      return 2;
    }
  }
  // A size of at least 21 keeps the destination address bytes 17..20 inside the message of size +
  // 1 bytes.
  if (seconds < 1 || seconds > 600 || pairs < 1 || pairs > 64 || size < 21 || size > 1600) {
    std::fprintf(stderr, "out of range\n");
    return 2;
  }
  Directory dir;
  DataEndpointConfig cfg;
  cfg.serverId = "bench";
  auto ep = DataEndpoint::start(cfg, dir);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().text().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2 * pairs; ++i) {
    auto c = std::make_unique<Client>();
    // Session ids start at 1, so the client at index i gets address base + i + 1.
    if (!c->dial((*ep)->port(), tls, static_cast<uint64_t>(i + 1))) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      return 1;
    }
    // The 200 ms receive time-out bounds every recvCount call, so receiver threads see stop soon
    // after it is set.
    timeval tv{0, 200000};
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    clients.push_back(std::move(c));
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0}, received{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < pairs; ++p) {
    Client* from = clients[2 * p].get();
    Client* to = clients[2 * p + 1].get();
    // The partner at index 2p + 1 dialed with session 2p + 2, so this is its granted address.
    uint32_t dst = 0xC6130000u + static_cast<uint32_t>(2 * p + 2);
    threads.emplace_back([&, from, dst] {
      std::vector<uint8_t> msg(static_cast<size_t>(size) + 1, 0);
      msg[0] = 2;
      // Byte 1 starts the IPv4 header (version 4, five-word header), and the destination address
      // at header offset 16 lands at 17..20 because of the type byte in front.
      msg[1] = 0x45;
      for (int i = 0; i < 4; ++i) msg[17 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
      while (!stop.load(std::memory_order_relaxed))
        if (from->send(msg.data(), msg.size())) sent.fetch_add(1, std::memory_order_relaxed);
    });
    threads.emplace_back([&, to] {
      while (!stop.load(std::memory_order_relaxed)) {
        int n = to->recvCount();
        if (n > 0) received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        // Clears this thread's OpenSSL error queue after each read, including time-outs, so that
        // an old error does not carry over into the next SSL_read.
        ERR_clear_error();
      }
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.store(true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  uint64_t relayed = 0, inRelay = 0;
  // The relay counters are summed over every room; rx counts what reached the relay and tx what it
  // sent on.
  for (const auto& c : (*ep)->counters()) {
    relayed += c.txPackets;
    inRelay += c.rxPackets;
  }
  for (auto& t : threads) t.join();
  std::printf("transport %s, %d pair(s), %d-byte packets, %.1f s\n", tls ? "tls" : "dtls", pairs, size, secs);
  std::printf("sent      %10.0f pkt/s\n", double(sent.load()) / secs);
  std::printf("relay in  %10.0f pkt/s\n", double(inRelay) / secs);
  std::printf("relayed   %10.0f pkt/s  (%.1f Mbit/s of payload)\n", double(relayed) / secs,
              double(relayed) * size * 8 / secs / 1e6);
  std::printf("received  %10.0f pkt/s\n", double(received.load()) / secs);
  (*ep)->stop();
  return 0;
}

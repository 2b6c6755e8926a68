#include "tunnel/ssl_bio.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <sys/socket.h>

#include <vector>

#include "util/fd.h"

namespace quorlen {
namespace {

// The filter in front of OpenSSL's datagram BIO on one end of a datagram
// socket pair; the test reads and writes the other end.
struct FilterOnPair {
  DatagramIo io;
  UniqueFd ours, theirs;
  BIO* chain = nullptr;

  FilterOnPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    ours = UniqueFd(sv[0]);
    theirs = UniqueFd(sv[1]);
    chain = newDatagramFilterBio(&io);
    BIO* sock = BIO_new_dgram(ours.get(), BIO_NOCLOSE);
    // Connected, so the datagram BIO writes with write(2) rather than to an address.
    BIO_ADDR* none = BIO_ADDR_new();
    BIO_ctrl(sock, BIO_CTRL_DGRAM_SET_CONNECTED, 0, none);
    BIO_ADDR_free(none);
    BIO_push(chain, sock);
  }
  ~FilterOnPair() { BIO_free_all(chain); }

  std::vector<std::vector<uint8_t>> received() {
    std::vector<std::vector<uint8_t>> got;
    uint8_t buf[4096];
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(theirs.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buf, buf + n);
    }
    return got;
  }
};

std::vector<uint8_t> datagram(uint8_t tag, size_t len) { return std::vector<uint8_t>(len, tag); }

TEST(DatagramFilter, CapturedDatagramsStayInOrderWhenTheBufferOverflows) {
  FilterOnPair p;
  p.io.capturing = true;
  for (uint8_t tag = 1; tag <= DatagramIo::kOutMax + 1; ++tag) {
    auto d = datagram(tag, 100);
    ASSERT_EQ(BIO_write(p.chain, d.data(), static_cast<int>(d.size())), 100);
  }
  // The fifth did not fit: the four kept went out first, then it.
  auto got = p.received();
  ASSERT_EQ(got.size(), DatagramIo::kOutMax + 1);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], datagram(static_cast<uint8_t>(i + 1), 100));
  EXPECT_EQ(p.io.count, 0u);

  // Kept ones leave only when the owner sends them.
  auto d = datagram(9, 300);
  ASSERT_EQ(BIO_write(p.chain, d.data(), static_cast<int>(d.size())), 300);
  EXPECT_TRUE(p.received().empty());
  ASSERT_EQ(p.io.count, 1u);
  EXPECT_EQ(p.io.sizes[0], 300u);
  EXPECT_EQ(std::vector<uint8_t>(p.io.out.begin(), p.io.out.begin() + 300), d);

  // Not capturing: straight to the socket.
  p.io.capturing = false;
  p.io.clearOut();
  ASSERT_EQ(BIO_write(p.chain, d.data(), static_cast<int>(d.size())), 300);
  EXPECT_EQ(p.received(), std::vector<std::vector<uint8_t>>{d});
}

TEST(DatagramFilter, FeedingHandsOutTheDatagramOnceAndNeverReadsTheSocket) {
  FilterOnPair p;
  auto waiting = datagram(7, 50);  // on the socket, for the handshake-style read
  ASSERT_EQ(::send(p.theirs.get(), waiting.data(), waiting.size(), 0), 50);

  auto fed = datagram(3, 80);
  p.io.feeding = true;
  p.io.in = fed;
  uint8_t buf[200];
  ASSERT_EQ(BIO_read(p.chain, buf, sizeof buf), 80);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 80), fed);
  EXPECT_LE(BIO_read(p.chain, buf, sizeof buf), 0);
  EXPECT_TRUE(BIO_should_retry(p.chain));
  EXPECT_TRUE(BIO_should_read(p.chain));

  // Not feeding: the socket's datagram.
  p.io.feeding = false;
  ASSERT_EQ(BIO_read(p.chain, buf, sizeof buf), 50);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 50), waiting);
}

TEST(DatagramFilter, ControlsReachTheDatagramBio) {
  FilterOnPair p;
  // The handshake asks these of the datagram BIO through the filter.
  EXPECT_EQ(BIO_ctrl(p.chain, BIO_CTRL_DGRAM_SET_MTU, 1400, nullptr), 1400);
  EXPECT_EQ(BIO_ctrl(p.chain, BIO_CTRL_DGRAM_GET_MTU, 0, nullptr), 1400);
}

}  // namespace
}  // namespace quorlen

// The relay's batch of outgoing datagrams on real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "refservice/dgram_bio.h"
#include "util/fd.h"

namespace quorlen::refsvc {
namespace {

// Binds to loopback port 0 so the kernel picks a free port. getsockname then reports that port in
// addr, so the other socket can send to it. Failures are non-fatal EXPECTs, so the test goes on
// and fails later.
UniqueFd boundUdp(sockaddr_storage& addr, socklen_t& len) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  len = sizeof addr;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return fd;
}

// Reads without waiting until recv reports an error (nothing left) or 200 datagrams have been
// read, keeping each datagram as one string. The cap keeps the loop bounded.
std::vector<std::string> drain(int fd) {
  std::vector<std::string> got;
  char buf[4096];
  for (int i = 0; i < 200; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

// Queued datagrams stay in the batch until flush(). A datagram the kernel refuses counts once in
// failures() and does not stop the ones queued after it, which still arrive in order.
TEST(SendBatch, KeepsUntilFlushAndLosesOnlyTheRefusedDatagram) {
  sockaddr_storage peerAddr{}, ownAddr{};
  socklen_t peerLen = 0, ownLen = 0;
  UniqueFd peer = boundUdp(peerAddr, peerLen);
  UniqueFd own = boundUdp(ownAddr, ownLen);
  // An IPv6 destination on an IPv4 socket: the kernel refuses that one datagram.
  sockaddr_storage bad{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&bad);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(9);
  v6->sin6_addr = in6addr_loopback;

  // The batch is switched on with setActive(true) before anything is queued, as both tests do.
  auto batch = std::make_unique<SendBatch>();
  batch->setActive(true);
  ASSERT_TRUE(batch->queue(own.get(), peerAddr, peerLen, "one", 3));
  ASSERT_TRUE(batch->queue(own.get(), bad, sizeof(sockaddr_in6), "lost", 4));
  ASSERT_TRUE(batch->queue(own.get(), peerAddr, peerLen, "two", 3));
  EXPECT_TRUE(drain(peer.get()).empty()) << "nothing leaves before the flush";
  batch->flush();
  EXPECT_EQ(drain(peer.get()), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(batch->failures(), 1u);
}

// Queuing kMax+1 datagrams makes the batch send its first kMax ("0" to "kMax-1") before taking the
// last, which then waits for flush(). A payload longer than kSlot is refused by queue() itself and
// is not counted as a send failure.
TEST(SendBatch, AFullBatchGoesOutBeforeTheNextAndLongDatagramsAreRefused) {
  sockaddr_storage peerAddr{}, ownAddr{};
  socklen_t peerLen = 0, ownLen = 0;
  UniqueFd peer = boundUdp(peerAddr, peerLen);
  UniqueFd own = boundUdp(ownAddr, ownLen);
  auto batch = std::make_unique<SendBatch>();
  batch->setActive(true);
  for (size_t i = 0; i <= SendBatch::kMax; ++i) {
    std::string d = std::to_string(i);
    ASSERT_TRUE(batch->queue(own.get(), peerAddr, peerLen, d.data(), d.size()));
  }
  auto first = drain(peer.get());
  ASSERT_EQ(first.size(), SendBatch::kMax);
  EXPECT_EQ(first.front(), "0");
  EXPECT_EQ(first.back(), std::to_string(SendBatch::kMax - 1));
  std::string tooLong(SendBatch::kSlot + 1, 'x');
  EXPECT_FALSE(batch->queue(own.get(), peerAddr, peerLen, tooLong.data(), tooLong.size()));
  batch->flush();
  EXPECT_EQ(drain(peer.get()), (std::vector<std::string>{std::to_string(SendBatch::kMax)}));
  EXPECT_EQ(batch->failures(), 0u);
}

}  // namespace
}  // namespace quorlen::refsvc

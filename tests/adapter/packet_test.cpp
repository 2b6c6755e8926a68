// Packets through a real adapter, each test in a namespace of its own: what
// is written reaches the kernel's sockets, and what the kernel sends into
// the adapter's subnet comes out of Read, one packet per call.
#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "adapter/device.h"
#include "adapter/linux_dev.h"
#include "kernel_view.h"
#include "support/netns.h"

namespace quorlen {
namespace {

using adaptertest::Ip4;
using namespace std::chrono_literals;

// kSelf becomes the adapter's address. kPeer lies in the same /24, so the kernel routes traffic
// for it out through the adapter.
constexpr Ip4 kSelf = {198, 18, 0, 1};
constexpr Ip4 kPeer = {198, 18, 0, 2};

class AdapterPacketTest : public testsupport::NetnsTest {
 protected:
  // An adapter of the mode addressed as 198.18.0.1/24, up.
  std::shared_ptr<Device> configured(std::string_view mode) {
    // Returns nullptr on either failure, so every caller ASSERTs on the pointer.
    auto dev = openLinux(mode);
    EXPECT_TRUE(dev.ok()) << dev.error().text();
    if (!dev) return nullptr;
    Error err = (*dev)->Configure(kSelf, 24, 1400);
    EXPECT_TRUE(err.ok()) << err.text();
    return err ? nullptr : *dev;
  }
};

struct Datagram {
  std::string payload;
  Ip4 from{};
  uint16_t fromPort = 0;
};

// One datagram from sock, waiting at most 5 s.
std::optional<Datagram> receive(int sock) {
  // Waits up to 5000 ms for the socket to become readable. A timeout or error gives no datagram.
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  // sin_port is in network byte order, so ntohs is needed to compare it with plain numbers such as
  // 40000.
  Datagram d{std::string(buf, static_cast<size_t>(n)), {}, ntohs(from.sin_port)};
  std::memcpy(d.from.data(), &from.sin_addr, 4);
  return d;
}

bool sendTo(int sock, Ip4 to, uint16_t port, const std::string& payload) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  std::memcpy(&sin.sin_addr, to.data(), 4);
  // Counts as success only when the whole payload went out as one datagram.
  return ::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin) ==
         static_cast<ssize_t>(payload.size());
}

// An IPv4 UDP packet to `to`:`port`, starting at offset `at` of pkt.
bool isUdpTo(const std::vector<uint8_t>& pkt, size_t at, Ip4 to, uint16_t port) {
  // Needs at least 28 bytes past at, the smallest IPv4 plus UDP header, and requires version 4 and
  // protocol UDP. at is 0 for TUN packets and leaves room for a link header in front.
  if (pkt.size() < at + 28 || (pkt[at] >> 4) != 4 || pkt[at + 9] != IPPROTO_UDP) return false;
  const size_t ihl = (pkt[at] & 0x0f) * 4u;
  // The header length is read from the IHL field, so headers carrying options are handled. Bytes
  // ihl+2..3 are the UDP destination port.
  if (pkt.size() < at + ihl + 8) return false;
  return std::equal(to.begin(), to.end(), pkt.begin() + static_cast<ptrdiff_t>(at + 16)) &&
         ((pkt[at + ihl + 2] << 8) | pkt[at + ihl + 3]) == port;
}

TEST_F(AdapterPacketTest, TunWriteIsDeliveredToALocalSocket) {
  auto dev = configured("tun");
  ASSERT_TRUE(dev);
  // Binding to kSelf only works because configured() has already assigned that address.
  auto sock = adaptertest::boundUdpSocket(kSelf, 5555);
  ASSERT_TRUE(sock.ok()) << sock.error().text();

  // The packet claims to come from kPeer, so the kernel treats it as received on the adapter and
  // delivers it to the bound socket.
  const auto pkt = adaptertest::udpPacket(kPeer, 40000, kSelf, 5555, "hello from the room");
  auto n = dev->Write(pkt);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, pkt.size());

  auto got = receive(sock->get());
  ASSERT_TRUE(got) << "the kernel did not deliver the written packet";
  EXPECT_EQ(got->payload, "hello from the room");
  EXPECT_EQ(got->from, kPeer);
  EXPECT_EQ(got->fromPort, 40000);
  EXPECT_TRUE(dev->Close().ok());
}

TEST_F(AdapterPacketTest, TunReadGivesOneWholePacketPerCall) {
  auto dev = configured("tun");
  ASSERT_TRUE(dev);
  // Port 0 lets the kernel choose the source port.
  auto sock = adaptertest::boundUdpSocket(kSelf, 0);
  ASSERT_TRUE(sock.ok()) << sock.error().text();
  const std::string first(100, 'a'), second(1000, 'b');
  // Datagrams to kPeer are routed out through the adapter, where Read should see them.
  ASSERT_TRUE(sendTo(sock->get(), kPeer, 6000, first));
  ASSERT_TRUE(sendTo(sock->get(), kPeer, 6000, second));

  for (const std::string* want : {&first, &second}) {
    auto pkt = adaptertest::readMatching(
        *dev, [](const auto& p) { return isUdpTo(p, 0, kPeer, 6000); }, 5s);
    ASSERT_TRUE(pkt) << "no UDP packet came out of the adapter";
    // 28 bytes is a 20-byte IPv4 header plus an 8-byte UDP header. Any other size means Read
    // merged or cut packets.
    ASSERT_EQ(pkt->size(), 28 + want->size());  // exactly one packet, nothing more
    // The IPv4 total-length field must agree with the number of bytes Read returned.
    EXPECT_EQ(((*pkt)[2] << 8) | (*pkt)[3], static_cast<int>(pkt->size()));
    EXPECT_TRUE(std::equal(kSelf.begin(), kSelf.end(), pkt->begin() + 12));
    EXPECT_EQ(std::string(pkt->begin() + 28, pkt->end()), *want);
  }
  EXPECT_TRUE(dev->Close().ok());
}

TEST_F(AdapterPacketTest, TapCarriesEthernetFramesBothWays) {
  auto dev = configured("tap");
  ASSERT_TRUE(dev);
  auto hw = adaptertest::ifHwAddr(dev->Name());
  ASSERT_TRUE(hw.ok()) << hw.error().text();
  ASSERT_EQ(hw->first, ARPHRD_ETHER);
  const auto& mac = hw->second;

  // In: a frame to the adapter's own MAC carrying a UDP datagram.
  auto sock = adaptertest::boundUdpSocket(kSelf, 5555);
  ASSERT_TRUE(sock.ok()) << sock.error().text();
  // The 14-byte Ethernet header: destination MAC (the adapter's own), source MAC, then ethertype
  // 0x0800 for IPv4.
  std::vector<uint8_t> frame(mac.begin(), mac.end());
  // 0x02 in the first byte marks a locally administered unicast address.
  const uint8_t peerMac[6] = {0x02, 0, 0, 0, 0, 0x02};
  frame.insert(frame.end(), peerMac, peerMac + 6);
  frame.insert(frame.end(), {0x08, 0x00});
  const auto ip = adaptertest::udpPacket(kPeer, 40000, kSelf, 5555, "frame in");
  frame.insert(frame.end(), ip.begin(), ip.end());
  auto n = dev->Write(frame);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, frame.size());
  auto got = receive(sock->get());
  ASSERT_TRUE(got) << "the kernel did not deliver the written frame";
  EXPECT_EQ(got->payload, "frame in");

  // Out: sending to an unknown neighbour makes the kernel ask for it by ARP.
  ASSERT_TRUE(sendTo(sock->get(), {198, 18, 0, 3}, 6000, "frame out"));
  auto arp = adaptertest::readMatching(
      *dev,
      [](const auto& f) {
        // Offsets in an Ethernet ARP frame: ethertype 0x0806 at 12, low byte of the opcode at 21,
        // target IP at 38..41. 42 bytes is the smallest frame that holds them all.
        return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 /* request */ &&
               std::equal(f.begin() + 38, f.begin() + 42, std::begin({198, 18, 0, 3}));
      },
      5s);
  ASSERT_TRUE(arp) << "no ARP request came out of the adapter";
  // Bytes 6..11 are the Ethernet source address.
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), arp->begin() + 6)) << "not sent from the adapter's MAC";
  // Bytes 28..31 are the ARP sender IP, which must be the adapter's own address.
  EXPECT_TRUE(std::equal(kSelf.begin(), kSelf.end(), arp->begin() + 28));
  EXPECT_TRUE(dev->Close().ok());
}

}  // namespace
}  // namespace quorlen

// The switch's choice of receivers, without any I/O.
#include "refservice/relay_room.h"

#include <gtest/gtest.h>

#include "refservice/options.h"

namespace quorlen::refsvc {
namespace {

// A member that the room accepts as already Up, with a fixed grant. It sends nothing and reports
// success, so only the room's choice of receivers is being tested.
class FakeLink : public Link {
 public:
  // Prefix 24 puts every fake in the same subnet as kNet, and Phase::Up lets add() treat it as a
  // live member without any handshake.
  FakeLink(bool tap, uint32_t ip) {
    grant.tap = tap;
    grant.ip = ip;
    grant.prefix = 24;
    phase = Phase::Up;
  }
  bool stream() const override { return false; }
  bool send(const uint8_t*, size_t) override { return true; }
  void farewell() override {}
};

// Members get host numbers 1 to 4 above this base. Host 255 is then the subnet's broadcast
// address.
constexpr uint32_t kNet = 0xC6130500;  // 198.19.5.0/24

// Builds only as much of an IPv4 header as the switch reads: 20 bytes with version 4 and header
// length 5 in byte 0, and the destination big-endian in bytes 16 to 19. For dst kNet+2, the loop
// writes 0xC6, 0x13, 0x05, 0x02.
std::vector<uint8_t> ipv4To(uint32_t dst) {
  std::vector<uint8_t> p(20, 0);
  p[0] = 0x45;
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  return p;
}

// Each case is sent from a, so the sender never appears among the receivers. The tap member never
// appears either, even for broadcast, multicast and IPv6. Room broadcast (host 255 of the /24),
// limited broadcast, multicast and any IPv6 packet go to every other tun member. A known unicast
// address goes to its owner alone. An address that is the sender's own, unknown, or the broadcast
// of another subnet goes to nobody.
TEST(RelayRoom, TunReceiversByDestination) {
  RelayRoom room(std::make_shared<RoomCounters>());
  FakeLink a(false, kNet + 1), b(false, kNet + 2), c(false, kNet + 3), tap(true, kNet + 4);
  for (Link* l : {static_cast<Link*>(&a), static_cast<Link*>(&b), static_cast<Link*>(&c), static_cast<Link*>(&tap)})
    room.add(l);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::vector<Link*> want;
  } cases[] = {
      {"unicast", ipv4To(kNet + 2), {&b}},
      {"room broadcast", ipv4To(kNet + 255), {&b, &c}},
      {"limited broadcast", ipv4To(0xffffffff), {&b, &c}},
      {"multicast", ipv4To(0xE0000001), {&b, &c}},
      {"to itself", ipv4To(kNet + 1), {}},
      {"unknown unicast", ipv4To(kNet + 99), {}},
      {"other subnet's broadcast", ipv4To(0xC6130655), {}},
      {"ipv6", std::vector<uint8_t>(40, 0x60), {&b, &c}},
      {"truncated ipv4", std::vector<uint8_t>(19, 0x45), {}},
      {"not ip", std::vector<uint8_t>(40, 0x10), {}},
  };
  // The same vector is reused for every case, so each expectation also checks that receivers()
  // replaces out's old contents rather than appending to them.
  std::vector<Link*> out;
  for (const auto& tc : cases) {
    room.receivers(a, tc.packet.data(), tc.packet.size(), out);
    EXPECT_EQ(out, tc.want) << tc.name;
  }
  // Removing b also drops its address from the room's table, so a unicast to kNet+2 afterwards
  // matches nobody.
  room.remove(&b);
  auto p = ipv4To(kNet + 2);
  room.receivers(a, p.data(), p.size(), out);
  EXPECT_TRUE(out.empty()) << "a removed member's address is forgotten";
}

// Every member is tap, so the room switches on Ethernet addresses. It learns which link a source
// address came from, and later frames to that address go to that link alone.
TEST(RelayRoom, TapLearnsUnicastSourcesOnly) {
  RelayRoom room(std::make_shared<RoomCounters>());
  FakeLink a(true, kNet + 1), b(true, kNet + 2), c(true, kNet + 3);
  room.add(&a);
  room.add(&b);
  room.add(&c);
  // Builds a bare 14-byte Ethernet header. dst fills the first and last bytes of the destination
  // address and src does the same for the source, so a value like 0x01 sets the group bit of the
  // first byte.
  auto frame = [](uint8_t dst, uint8_t src) {
    std::vector<uint8_t> f(14, 0);
    f[0] = dst;
    f[5] = dst;
    f[6] = src;
    f[11] = src;
    return f;
  };
  std::vector<Link*> out;
  auto f1 = frame(0x02, 0x0a);  // a -> unknown: flooded, and a's address is learned
  room.receivers(a, f1.data(), f1.size(), out);
  EXPECT_EQ(out, (std::vector<Link*>{&b, &c}));
  auto f2 = frame(0x0a, 0x0b);  // b -> a: a alone
  room.receivers(b, f2.data(), f2.size(), out);
  EXPECT_EQ(out, (std::vector<Link*>{&a}));
  auto f3 = frame(0x0a, 0x0c);
  f3[6] = 0x01;  // a group address as source is not learned
  room.receivers(c, f3.data(), f3.size(), out);
  auto f4 = frame(0x01, 0x0a);  // multicast destination: flooded
  room.receivers(a, f4.data(), f4.size(), out);
  EXPECT_EQ(out, (std::vector<Link*>{&b, &c}));
  // One byte short of a full Ethernet header, so there is nothing to switch and no receivers.
  auto shortFrame = std::vector<uint8_t>(13, 0);
  room.receivers(a, shortFrame.data(), shortFrame.size(), out);
  EXPECT_TRUE(out.empty());
  // When a moves (its address now seen from c), frames follow it.
  auto moved = frame(0x02, 0x0a);
  room.receivers(c, moved.data(), moved.size(), out);
  // The same b-to-a frame now goes to c, because the latest sighting of a's address (from c)
  // replaced the one learned from a.
  room.receivers(b, f2.data(), f2.size(), out);
  EXPECT_EQ(out, (std::vector<Link*>{&c}));
}

// An account is user:password with an optional trailing day count. A trailing field that is not a
// number stays part of the password, so "pass:word" survives whole. An empty user, an empty
// password or a missing colon is an error.
TEST(Options, AccountsAndFlags) {
  struct Case {
    const char* text;
    bool ok;
    const char* user;
    const char* password;
    double days;
  } cases[] = {
      {"alice:pw", true, "alice", "pw", 0},
      {"alice:pw:12.5", true, "alice", "pw", 12.5},
      {"alice:pass:word", true, "alice", "pass:word", 0},
      {"alice:pass:word:3", true, "alice", "pass:word", 3},
      {"alice:", false, "", "", 0},
      {":pw", false, "", "", 0},
      {"alice", false, "", "", 0},
  };
  for (const auto& tc : cases) {
    auto a = parseAccount(tc.text);
    ASSERT_EQ(a.ok(), tc.ok) << tc.text;
    if (!tc.ok) continue;
    EXPECT_EQ(a->username, tc.user) << tc.text;
    EXPECT_EQ(a->password, tc.password) << tc.text;
    EXPECT_DOUBLE_EQ(a->quorlDays, tc.days) << tc.text;
  }
  // Comment lines and blank lines are skipped, and "  bob:x  " is accepted once trimmed. The error
  // therefore names "bad" by its 1-based line, 4.
  auto file = parseAccountsFile("# comment\n\n  bob:x  \nbad\n");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), "line 4: account: want user:password[:quorl_days]");

  // Both --flag=value and --flag value forms are accepted. Servers are id[:region], data ports are
  // matched to servers by position (eu.west, the second, gets 4001), and a room's server comes
  // from the prefix of its code.
  auto o = parseOptions({"--servers=main,eu.west:eu", "--data-ports", "4000,4001", "--subnet", "198.19.9.0/24",
                         "--extend-answers", "204", "--room", "eu.west.ABCDE-FGHIJ:5"});
  ASSERT_TRUE(o.ok()) << o.error().text();
  ASSERT_EQ(o->service.servers.size(), 2u);
  EXPECT_EQ(o->service.servers[1].id, "eu.west");
  EXPECT_EQ(o->service.servers[1].region, "eu");
  EXPECT_EQ(o->service.servers[1].dataPort, 4001);
  EXPECT_EQ(o->service.store.subnet, 0xC6130900u);
  // Passing 204 to --extend-answers turns off the body in extend replies.
  EXPECT_FALSE(o->service.extendAnswersBody);
  ASSERT_EQ(o->service.rooms.size(), 1u);
  EXPECT_EQ(o->service.rooms[0].serverId, "eu.west");
  EXPECT_EQ(o->service.rooms[0].capacity, 5);
  // Each of these argument lists must be rejected on its own; the first argument names the failing
  // case in the message.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--data-ports", "1,2"}, {"--subnet", "198.19.0.0"},
                                       {"--mtu", "99999"}, {"--print-ports=yes"}, {"--servers"}})
    EXPECT_FALSE(parseOptions(bad).ok()) << bad[0];
}

}  // namespace
}  // namespace quorlen::refsvc

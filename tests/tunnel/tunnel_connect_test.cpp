// Tunnel::connect: the join it sends, the address it gives the adapter, and
// for every failure what the caller gets back, whether the room is left and
// that the adapter is closed.
#include <gtest/gtest.h>

#include "tunnel_fixture.h"

namespace quorlen {
namespace {

using namespace tunneltest;

// An address on loopback where nothing listens, on UDP or TCP.
std::string deadAddress() {
  linkpeer::LinkPeer gone;
  return gone.addr();
}

TEST(GrantedAddress, ParsesAddressesOnly) {
  const std::vector<uint8_t> v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 7};
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 1;
  struct Case {
    const char* text;
    std::vector<uint8_t> want;
  } cases[] = {
      {"198.18.0.7", v4},       {"fe80::1", v6}, {"", {}},          {"not-an-ip", {}}, {"198.18.0", {}},
      {" 198.18.0.7", {}},      {"198.18.0.7/24", {}}, {"fe80::1%eth0", {}}, {"198.18.0.256", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(grantedAddress(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(TunnelTest, JoinsAndAddressesTheAdapter) {
  FakeRoom room;
  env->dev = std::make_shared<testsupport::FakeDevice>("quorl3", "tap");
  auto t = connect(room.apiBase(), "ABCDE-FGHIJ", "  zoë ");
  ASSERT_TRUE(t) << t.error().text();
  auto joins = room.joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].Code, "ABCDE-FGHIJ");
  EXPECT_EQ(joins[0].Nickname, "  zoë ");
  EXPECT_EQ(joins[0].Mode, "tap");
  EXPECT_EQ(env->dev->configureCalls(),
            (std::vector<testsupport::FakeDevice::ConfigureCall>{{grantedAddress("198.18.0.2"), 24, 1400}}));
  EXPECT_EQ((*t)->Join(), room.grant("a1", "198.18.0.2"));
  EXPECT_EQ((*t)->APIBase(), room.apiBase());
  EXPECT_EQ((*t)->device()->Name(), "quorl3");
}

// What the adapter then makes of an empty address is its own business; the
// tunnel goes on when it accepts.
TEST_F(TunnelTest, UnparsableAddressIsPassedAsEmpty) {
  FakeRoom room;
  room.answerJoins({grantReply(room.grant("a1", "198.18.0.x"))});
  auto t = connect(room.apiBase());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(env->dev->configureCalls(), (std::vector<testsupport::FakeDevice::ConfigureCall>{{{}, 24, 1400}}));
  EXPECT_EQ((*t)->State(), "connected");
}

TEST_F(TunnelTest, ConnectFailures) {
  const Error configureErr = Error::New("no such device");
  struct Case {
    const char* name;
    std::function<void(FakeRoom&, TunnelEnv&)> stage;
    std::string wantErr;  // whole text, or the start when it ends in ": "
    const char* wantLeaveSession;  // nullptr: no leave
    int wantJoins = 1;
    int wantDials = 0;
  };
  const Case cases[] = {
      {"adapter cannot be opened",
       [](FakeRoom&, TunnelEnv& e) { e.openError = Error::New("open /dev/net/tun: permission denied"); },
       "open /dev/net/tun: permission denied", nullptr, 0},
      {"join refused", [](FakeRoom& r, TunnelEnv&) { r.answerJoins({errorReply(500, "server is busy")}); },
       "server is busy", nullptr},
      {"join reply unreadable, no session",
       [](FakeRoom& r, TunnelEnv&) { r.answerJoins({fake::Reply::json(R"({"ip":"198.18.0.2","prefix":"wide"})")}); },
       "", nullptr},
      {"join reply unreadable, with a session",
       [](FakeRoom& r, TunnelEnv&) {
         r.answerJoins({fake::Reply::json(R"({"session":"5e","key":"00","prefix":"wide"})")});
       },
       "", "5e"},
      {"adapter refuses its address", [&](FakeRoom&, TunnelEnv& e) { e.dev->failConfigure(configureErr); },
       "configure adapter quorl0: no such device", "a1"},
      {"data endpoint unreachable",
       [](FakeRoom& r, TunnelEnv&) {
         auto g = r.grant("a1", "198.18.0.2");
         g.DataAddr = deadAddress();
         r.answerJoins({grantReply(g)});
       },
       "cannot reach the server (DTLS/UDP and TLS/TCP both failed): ", "a1", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env = std::make_unique<TunnelEnv>();
    FakeRoom room;
    c.stage(room, *env);
    auto t = connect(room.apiBase());
    ASSERT_FALSE(t) << "connected";
    const std::string text = t.error().text();
    if (c.wantErr.empty()) {
      EXPECT_FALSE(text.empty());
    } else if (c.wantErr.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.wantErr)) << text;
    } else {
      EXPECT_EQ(text, c.wantErr);
    }
    EXPECT_EQ(room.joins().size(), size_t(c.wantJoins));
    auto leaves = room.leaves();
    if (c.wantLeaveSession) {
      ASSERT_EQ(leaves.size(), 1u);
      EXPECT_EQ(leaves[0].Session, c.wantLeaveSession);
    } else {
      EXPECT_TRUE(leaves.empty());
    }
    EXPECT_EQ(env->dials->count(), c.wantDials);
    EXPECT_EQ(env->dev->closeCalls(), c.wantJoins > 0 ? 1 : 0);
  }
}

// The service's own message and status reach the caller; a refused adapter
// address still answers to the adapter's error.
TEST_F(TunnelTest, ConnectErrorsKeepTheirIdentity) {
  {
    FakeRoom room;
    room.answerJoins({errorReply(404, "room not found")});
    auto t = connect(room.apiBase());
    ASSERT_FALSE(t);
    const httpErr* he = as<httpErr>(t.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Code, 404);
    EXPECT_EQ(he->Msg, "room not found");
  }
  {
    FakeRoom room;
    const Error cause = Error::New("no such device");
    env->dev->failConfigure(cause);
    auto t = connect(room.apiBase());
    ASSERT_FALSE(t);
    EXPECT_TRUE(is(t.error(), cause));
  }
}

// "session unknown to server" on the first dial is not followed by a rejoin.
TEST_F(TunnelTest, UnknownSessionAtConnectIsAnError) {
  linkpeer::PeerOptions o;
  o.dtlsReply = linkpeer::Reply::UnknownSession;
  o.tlsReply = linkpeer::Reply::UnknownSession;
  FakeRoom room(o);
  auto t = connect(room.apiBase());
  ASSERT_FALSE(t);
  EXPECT_TRUE(is(t.error(), errSessionUnknown)) << t.error().text();
  EXPECT_EQ(room.joins().size(), 1u);
  EXPECT_EQ(room.leaves().size(), 1u);
  EXPECT_TRUE(env->dev->closed());
}

}  // namespace
}  // namespace quorlen

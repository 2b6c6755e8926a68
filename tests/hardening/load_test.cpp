// Thousands of requests in a row against the running program: every one is
// answered, and descriptors and threads come back to where they started.
#include "program_fixture.h"

namespace quorlen::hardening {
namespace {

TEST_F(Program, ThousandsOfRequestsLeaveNothingBehind) {
  ASSERT_EQ(stateStatus(), 200);  // the first request's one-time set-up is done
  // The start-up refresh has asked the registry and ended; the connection it
  // keeps for reuse belongs to the baseline.
  ASSERT_TRUE(registry.waitForRequests(1, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return procThreadCount(pid()) <= 2; }));
  const int fds = procFdCount(pid());
  const int threads = procThreadCount(pid());

  {
    RawClient keep(port);
    const std::string req = raw("GET", "/api/state", auth());
    int answered = 0;
    for (int i = 0; i < 5000; ++i) {
      if (!keep.send(req)) break;
      auto r = keep.read();
      if (!r || r->status != 200) break;
      ++answered;
    }
    EXPECT_EQ(answered, 5000) << "on one keep-alive connection";
  }
  int answered = 0;
  for (int i = 0; i < 500; ++i) {
    // Every other one refused by the guard, which closes its connection itself.
    auto r = roundTrip(raw("GET", "/api/state", i % 2 ? auth() : std::vector<std::string>{"Host: " + addr}));
    if (r && r->status == (i % 2 ? 200 : 403)) ++answered;
  }
  EXPECT_EQ(answered, 500) << "on new connections";

  // Connection threads end as their peers go; give them a moment.
  EXPECT_TRUE(eventually([&] { return procFdCount(pid()) <= fds && procThreadCount(pid()) <= threads; }))
      << "fds " << fds << " -> " << procFdCount(pid()) << ", threads " << threads << " -> " << procThreadCount(pid());
}

}  // namespace
}  // namespace quorlen::hardening

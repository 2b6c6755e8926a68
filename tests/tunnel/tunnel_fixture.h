#pragma once
// Helpers for tunnel tests: a scripted dial around the real dialLink, a log
// of back-off sleeps, the clocks and HTTP client a tunnel borrows, two kinds
// of room server on loopback (a fake HTTP service with a LinkPeer as its data
// endpoint, or the whole reference service), and the check that a stopped
// tunnel leaves no thread behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/session.h"
#include "fakeservice/fake_service.h"
#include "link_fixture.h"
#include "refservice/service.h"
#include "service/http_client.h"
#include "service/http_json.h"
#include "support/fake_device.h"
#include "tunnel/tunnel.h"
#include "util/clock.h"

namespace quorlen::tunneltest {

using namespace std::chrono_literals;

// For state that has no notification of its own (the tunnel's atomics):
// polls until pred holds or the limit passes.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Supervision scaled down: a tick every 20 ms and back-off sleeps of
// 2, 4, 8, 16, 32, 32 ms (one second becomes 2 ms, so doubling stops at 30).
// Silence and the reconnection limit keep their production values: tests
// step the clocks instead of waiting them out.
inline TunnelTimings fastTunnelTimings() {
  TunnelTimings t;
  t.keepalive = 20ms;
  t.firstDelay = 2ms;
  t.doubleBelow = 30ms;
  return t;
}

inline std::chrono::nanoseconds scaledSeconds(int s) { return 2ms * s; }

// Every dial of a tunnel goes through here: by default the real dialLink
// with the grant it is given; a test queues failures or holds a dial.
class DialScript {
 public:
  struct Step {
    Error fail;         // none: dial for real
    bool hold = false;  // after the dial, wait for release() before returning
  };

  void push(Step s) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(s));
  }
  // Every dial after the queued ones fails with e (none: dials for real).
  void failAll(Error e) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(e);
  }
  // Real dials go to this data endpoint from now on, whatever the grant says.
  void retarget(std::string dataAddr, std::string certSha256) {
    std::lock_guard lk(mu_);
    target_ = std::make_pair(std::move(dataAddr), std::move(certSha256));
  }
  // Lets every held dial, present and future, return.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<std::shared_ptr<clink>> dial(api::JoinResponse grant, const LinkTimings& timings) {
    Step step;
    {
      std::lock_guard lk(mu_);
      ++count_;
      cv_.notify_all();
      grants_.push_back(grant);
      if (!queue_.empty()) {
        step = std::move(queue_.front());
        queue_.pop_front();
      } else {
        step.fail = fallback_;
      }
      if (target_) {
        grant.DataAddr = target_->first;
        grant.CertSHA256 = target_->second;
      }
    }
    Result<std::shared_ptr<clink>> out =
        step.fail ? Result<std::shared_ptr<clink>>(step.fail)
                  : dialLink({grant.Session, grant.Key, grant.CertSHA256, grant.DataAddr}, timings);
    std::unique_lock lk(mu_);
    if (out) links_.push_back(*out);
    if (step.hold) {
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lk, 10s, [&] { return released_; });
    }
    cv_.notify_all();
    return out;
  }

  // Dials begun so far.
  int count() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  bool waitCount(int n, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ >= n; });
  }
  // Until a dial waits for release().
  bool waitHeld(std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return held_ > 0; });
  }
  // The grants the dials were given, in order.
  std::vector<api::JoinResponse> grants() const {
    std::lock_guard lk(mu_);
    return grants_;
  }
  // The link the last successful dial returned.
  std::shared_ptr<clink> lastLink() const {
    std::lock_guard lk(mu_);
    return links_.empty() ? nullptr : links_.back();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Step> queue_;
  Error fallback_;
  std::optional<std::pair<std::string, std::string>> target_;
  bool released_ = false;
  int count_ = 0;
  int held_ = 0;
  std::vector<api::JoinResponse> grants_;
  std::vector<std::shared_ptr<clink>> links_;
};

// The back-off sleeps a tunnel announced, with a hook run in the
// supervisor's thread before each sleep (numbered from 1).
class BackoffLog {
 public:
  void record(std::chrono::nanoseconds d) {
    std::function<void(size_t)> hook;
    size_t n;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      n = sleeps_.size();
      hook = hook_;
    }
    if (hook) hook(n);
    cv_.notify_all();
  }
  void onSleep(std::function<void(size_t)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  bool waitSleeps(size_t n, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleeps_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(size_t)> hook_;
};

inline HttpClientOptions directHttp() {
  HttpClientOptions o;
  o.timeout = 5s;  // proxies stay empty: loopback only
  return o;
}

// What a tunnel borrows from its test: it must outlive the tunnel's threads.
struct TunnelEnv {
  SteppedClock clock;
  HttpClient http{directHttp()};
  std::shared_ptr<DialScript> dials = std::make_shared<DialScript>();
  std::shared_ptr<BackoffLog> backoffs = std::make_shared<BackoffLog>();
  std::shared_ptr<testsupport::FakeDevice> dev = std::make_shared<testsupport::FakeDevice>();
  TunnelTimings timings = fastTunnelTimings();
  LinkTimings linkTimings = linktest::fastTimings();
  Error openError;  // openDevice fails with it when set
  int opens = 0;

  TunnelDeps deps() {
    TunnelDeps d;
    d.openDevice = [this]() -> Result<std::shared_ptr<Device>> {
      ++opens;
      if (openError) return openError;
      return std::shared_ptr<Device>(dev);
    };
    d.dial = [dials = dials, lt = linkTimings](const api::JoinResponse& j) { return dials->dial(j, lt); };
    d.http = &http;
    d.clock = &clock;
    d.timings = timings;
    d.linkTimings = linkTimings;
    d.onBackoff = [log = backoffs](std::chrono::nanoseconds s) { log->record(s); };
    return d;
  }
};

// Base of the tunnel tests: every tunnel made through connect() must have
// ended (no thread of it left) when the test is over.
class TunnelTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Tunnel>> connect(const std::string& apiBase, const std::string& code = "ROOMA-AAAAA",
                                          const std::string& nick = "ann") {
    auto r = Tunnel::connect(apiBase, code, nick, env->deps());
    if (r) made.push_back(*r);
    return r;
  }

  // Drops the caller's reference and waits until no thread of the tunnel
  // holds it either.
  static bool gone(std::shared_ptr<Tunnel>& t, std::chrono::milliseconds limit = 5s) {
    std::weak_ptr<Tunnel> w = t;
    t.reset();
    return waitUntil([&] { return w.expired(); }, limit);
  }

  void TearDown() override {
    if (env) env->dials->release();
    for (auto& w : made)
      if (auto t = w.lock()) t->stop("test over");
    bool allGone = waitUntil(
        [&] {
          for (auto& w : made)
            if (!w.expired()) return false;
          return true;
        },
        5s);
    if (!allGone) {
      ADD_FAILURE() << "a tunnel's threads outlived its stop";
      (void)env.release();  // still borrowed by those threads
    }
  }

  std::unique_ptr<TunnelEnv> env = std::make_unique<TunnelEnv>();
  std::vector<std::weak_ptr<Tunnel>> made;
};

// ---- a fake room server: join and leave over HTTP, a LinkPeer for data ----

inline fake::Reply grantReply(const api::JoinResponse& g) {
  auto body = json::toJson(g);
  return fake::Reply::json(body ? *body : "{}");
}

inline fake::Reply errorReply(int status, const std::string& msg) {
  return fake::Reply::json(R"({"error":")" + msg + R"("})", status);
}

class FakeRoom {
 public:
  explicit FakeRoom(linkpeer::PeerOptions opts = {}) : peer(std::move(opts)) {
    answerJoins({grantReply(grant("a1", "198.18.0.2"))});
    svc.on("POST", "/v1/join", [this](const fake::Request&) {
      std::lock_guard lk(mu_);
      fake::Reply r = joinReplies_.front();
      if (joinReplies_.size() > 1) joinReplies_.pop_front();
      return r;
    });
    svc.on("POST", "/v1/leave", fake::Reply::json("{}"));
  }

  std::string apiBase() const { return svc.url(); }

  // A grant for this room's data endpoint.
  api::JoinResponse grant(std::string session, std::string ip) const {
    api::JoinResponse g;
    g.Session = std::move(session);
    g.Key = linktest::kKeyHex;
    g.CertSHA256 = peer.cert().sha256Hex;
    g.IP = std::move(ip);
    g.Prefix = 24;
    g.MTU = 1400;
    g.DataAddr = peer.addr();
    g.RoomName = "lan party";
    return g;
  }

  // The answers to the joins to come, in order; the last one stays.
  void answerJoins(std::vector<fake::Reply> replies) {
    std::lock_guard lk(mu_);
    joinReplies_.assign(replies.begin(), replies.end());
  }

  std::vector<api::JoinRequest> joins() const { return bodiesOf<api::JoinRequest>("/v1/join"); }
  std::vector<api::SessionAuth> leaves() const { return bodiesOf<api::SessionAuth>("/v1/leave"); }

  // One message to the client as the link carries it (framed over TLS).
  void send(linkpeer::Via via, std::vector<uint8_t> msg) {
    if (via == linkpeer::Via::Tls) {
      std::vector<uint8_t> framed;
      (void)encodeFrame(msg, framed);
      msg = std::move(framed);
    }
    peer.sendRaw(via, std::move(msg));
  }

 private:
  template <class T>
  std::vector<T> bodiesOf(const std::string& path) const {
    std::vector<T> out;
    for (const auto& r : svc.requests()) {
      if (r.method != "POST" || r.path != path) continue;
      T v;
      EXPECT_FALSE(json::decodeText(r.body, v)) << r.body;
      out.push_back(v);
    }
    return out;
  }

  std::mutex mu_;
  std::deque<fake::Reply> joinReplies_;  // guarded by mu_

 public:
  linkpeer::LinkPeer peer;
  fake::FakeService svc;  // last: its handler uses the members above
};

inline bool sameSession(const api::SessionAuth& a, const api::JoinResponse& g) {
  return a.Session == g.Session && a.Key == g.Key;
}

// ---- the whole reference service: room "main.ROOMA-AAAAA" ----

class RefRoom {
 public:
  static constexpr const char* kCode = "ROOMA-AAAAA";

  RefRoom() {
    refsvc::ServiceConfig cfg;
    cfg.rooms = {refsvc::FixedRoom{"main", kCode, 8}};
    cfg.data.tickMs = 20;
    auto r = refsvc::RefService::start(std::move(cfg));
    if (!r) {
      ADD_FAILURE() << "reference service: " << r.error().text();
      return;
    }
    svc = std::move(*r);
  }
  bool ok() const { return svc != nullptr; }

  std::string apiBase() const { return svc->servers().at(0).apiUrl; }
  refsvc::DataEndpoint& endpoint() { return *svc->endpoint("main"); }

  // Whether the room server still holds the session of this grant.
  bool holds(const api::JoinResponse& g) { return svc->store().sessionInfo("main", {g.Session, g.Key}).ok(); }

  // Another member joins over the service API.
  api::JoinResponse joinAs(HttpClient& http, const std::string& nick) {
    api::JoinResponse g;
    Error e = httpJSON(http, "POST", apiBase() + "/v1/join", "", api::JoinRequest{kCode, nick, "tun"}, &g);
    EXPECT_FALSE(e) << e.text();
    return g;
  }

  std::unique_ptr<refsvc::RefService> svc;
};

}  // namespace quorlen::tunneltest

#pragma once
// A Tunnel is one joined room: the adapter, the session grant, the current
// data link, the traffic counters and the threads that carry packets between
// adapter and link (readDev, one readLink per installed link) and supervise
// the link (keepalives, silence, reconnection).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/device.h"
#include "api/session.h"
#include "service/http_client.h"
#include "tunnel/link.h"
#include "util/clock.h"
#include "util/result.h"

namespace quorlen {

// Timing of supervision and reconnection. The defaults are the production
// values and are not user settings; tests shorten them.
struct TunnelTimings {
  std::chrono::nanoseconds keepalive = std::chrono::seconds(10);
  std::chrono::nanoseconds silence = std::chrono::seconds(30);  // dropped only when strictly exceeded
  std::chrono::nanoseconds firstDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds doubleBelow = std::chrono::seconds(15);  // back-off doubles while below this
  std::chrono::nanoseconds limit = std::chrono::minutes(10);         // reconnection gives up after this
};

// What a tunnel is built from. Every member has a production default; tests
// replace the adapter, the clocks and the timings.
struct TunnelDeps {
  std::function<Result<std::shared_ptr<Device>>()> openDevice;  // default: TAP, else TUN
  std::function<Result<std::shared_ptr<clink>>(const api::JoinResponse&)> dial;  // default: dialLink
  HttpClient* http = nullptr;  // default: the shared client
  Clock* clock = nullptr;      // default: the system's clocks
  TunnelTimings timings;
  LinkTimings linkTimings;
  std::function<void(std::chrono::nanoseconds)> onBackoff;  // observes each back-off sleep
};

// The stop messages that are not built from another error.
inline constexpr const char* kStopDisconnected = "disconnected";
inline constexpr const char* kStopAdapterClosed = "adapter closed";
inline constexpr const char* kStopGaveUp = "could not reconnect for 10 minutes";

// The granted address as the adapter takes it: 16 bytes for any IPv4 or IPv6
// text, nothing for text that is not an address.
std::vector<uint8_t> grantedAddress(const std::string& text);

// Silence strictly longer than the limit takes a link down.
bool silentTooLong(int64_t nowWall, int64_t lastRxWall, std::chrono::nanoseconds limit);

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // Opens the adapter, joins, addresses the adapter, dials the link and starts
  // the threads. Every failure closes the adapter and leaves the room when a
  // session came back.
  static Result<std::shared_ptr<Tunnel>> connect(std::string apiBase, std::string code, std::string nick,
                                                 TunnelDeps deps = {});

  // Ends the tunnel once: the message is kept, the session left, the link and
  // the adapter closed. A second caller waits for the first to finish.
  void stop(const std::string& msg);

  std::string State() const;                       // "connected", "reconnecting" or ""
  std::pair<bool, std::string> Stopped() const;    // never waits
  std::string Transport() const;                   // "dtls", "tls" or "-" without a link
  api::JoinResponse Join() const;                  // a copy of the current grant
  uint64_t rxBytes() const { return rx.load(std::memory_order_relaxed); }
  uint64_t txBytes() const { return tx.load(std::memory_order_relaxed); }
  // Wall-clock nanoseconds of the last sign of life (message or link installed).
  int64_t lastRxNanos() const { return lastRx.load(); }
  const std::shared_ptr<Device>& device() const { return dev; }
  const std::string& APIBase() const { return apiBase; }

  Tunnel(std::shared_ptr<Device> dev, std::string apiBase, std::string code, std::string nick, TunnelDeps deps);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

 private:
  enum class LinkState : int { None, Connected, Reconnecting };

  // Session and link management (tunnel.cpp).
  std::pair<api::JoinResponse, Error> doJoin();
  void leave();
  void leaveGrant(const api::JoinResponse& grant);
  bool setLink(const std::shared_ptr<clink>& l);  // false (and the link closed) once stopped
  void linkDown(const std::shared_ptr<clink>& l);
  std::shared_ptr<clink> currentLink() const;
  bool isDone() const { return doneFlag.load(std::memory_order_acquire); }
  void spawn(void (Tunnel::*fn)());
  void spawnLinkReader(std::shared_ptr<clink> l);

  // Packet pumps (tunnel_pumps.cpp).
  void readLink(const std::shared_ptr<clink>& l);
  void readDev();

  // Supervision (tunnel_supervise.cpp).
  void supervise();
  void reconnect();
  bool sleep(std::chrono::nanoseconds d);

  const std::shared_ptr<Device> dev;
  const std::string apiBase;
  const std::string code;
  const std::string nick;
  const TunnelDeps deps;
  Clock& clock;
  HttpClient& http;

  mutable std::mutex mu;  // guards join and link
  api::JoinResponse join;
  std::shared_ptr<clink> link;

  std::atomic<LinkState> state{LinkState::None};
  std::atomic<int64_t> lastRx{0};
  std::atomic<uint64_t> rx{0};
  std::atomic<uint64_t> tx{0};

  // `lost` (one pending signal at most) and `done` (set once by stop), with
  // the condition the supervisor and sleep wait on.
  mutable std::mutex sigMu;
  std::condition_variable sigCv;
  bool lostPending = false;  // guarded by sigMu
  std::atomic<bool> doneFlag{false};

  std::once_flag once;
  mutable std::mutex errMu;
  std::string errMsg;  // guarded by errMu; stored before doneFlag is set
};

}  // namespace quorlen

// The supervisor of a tunnel: a keepalive every tick, a link silent for too
// long taken down, and reconnection after every lost link:
//
//   tick  -> [3] on the link; write failure or silence -> linkDown -> lost
//   lost  -> reconnect: dial the current grant; "session unknown" -> rejoin
//            (re-address the adapter when the address changed) and dial again
//            at once; other failures -> back-off 1, 2, 4, 8, 16, 16 ... s;
//            404 on rejoin, a failed re-address or 10 minutes end the tunnel.
#include "service/http_json.h"
#include "tunnel/tunnel.h"
#include "tunnel/wire.h"

namespace quorlen {
void Tunnel::supervise() {
  const int64_t period = deps.timings.keepalive.count();
  const int64_t start = clock.monoNanos();
  int64_t nextTick = start + period;
  for (;;) {
    bool lost = false;
    {
      std::unique_lock lk(sigMu);
      for (;;) {
        if (isDone()) return;
        if (lostPending) break;
        int64_t left = nextTick - clock.monoNanos();
        if (left <= 0) break;
        sigCv.wait_for(lk, std::chrono::nanoseconds(left));
      }
      if (lostPending) {
        lostPending = false;
        lost = true;
      }
    }
    if (lost) {
      reconnect();
      continue;
    }
    // A tick. Ticks missed meanwhile are not made up for.
    int64_t now = clock.monoNanos();
    nextTick = start + ((now - start) / period + 1) * period;
    std::shared_ptr<clink> l = currentLink();
    if (!l) continue;
    const uint8_t keepalive[1] = {msgKeepalive};
    if (l->writeRaw(keepalive)) {
      linkDown(l);
    } else if (silentTooLong(clock.wallNanos(), lastRx.load(), deps.timings.silence)) {
      linkDown(l);
    }
  }
}

void Tunnel::reconnect() {
  state.store(LinkState::Reconnecting);
  const int64_t start = clock.monoNanos();
  std::chrono::nanoseconds delay = deps.timings.firstDelay;
  for (;;) {
    if (isDone()) return;
    if (clock.monoNanos() - start > deps.timings.limit.count()) {
      stop(kStopGaveUp);
      return;
    }
    api::JoinResponse current = Join();
    auto dialed = deps.dial(current);
    if (dialed) {
      if (setLink(*dialed)) state.store(LinkState::Connected);
      return;
    }
    if (is(dialed.error(), errSessionUnknown)) {
      auto [fresh, joinErr] = doJoin();
      if (!joinErr) {
        // A grant that is not stored is never used, and the leave that stop
        // sends covers only the stored one: every such grant is given back.
        if (isDone()) {
          leaveGrant(fresh);
          return;
        }
        if (fresh.IP != current.IP) {
          if (Error e = dev->Configure(grantedAddress(fresh.IP), fresh.Prefix, fresh.MTU)) {
            stop("cannot re-address adapter: " + e.text());
            leaveGrant(fresh);
            return;
          }
        }
        bool stored = false;
        {
          std::lock_guard lk(mu);
          if (!isDone()) {
            join = fresh;
            stored = true;
          }
        }
        if (!stored) {
          leaveGrant(fresh);
          return;
        }
        continue;
      }
      if (const httpErr* he = as<httpErr>(joinErr); he && he->Code == 404) {
        stop("room ended: " + he->Msg);
        return;
      }
    }
    if (deps.onBackoff) deps.onBackoff(delay);
    if (!sleep(delay)) return;
    if (delay < deps.timings.doubleBelow) delay *= 2;
  }
}

bool Tunnel::sleep(std::chrono::nanoseconds d) {
  std::unique_lock lk(sigMu);
  return !sigCv.wait_for(lk, d, [this] { return isDone(); });
}

}  // namespace quorlen

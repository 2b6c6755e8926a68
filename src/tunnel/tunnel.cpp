/*
 * Builds and runs a joined tunnel. connect opens the adapter, joins over HTTP, addresses the
 * adapter with the grant, dials the link and starts the adapter reader and the supervisor threads.
 * The grant and the current link sit under mu. setLink installs a link and starts its reader, and
 * linkDown clears it and wakes the supervisor through sigMu and sigCv. stop runs once: it sets the
 * done flag before it closes the link under mu, so a link that setLink receives later is closed by
 * setLink itself.
 */
#include "tunnel/tunnel.h"

#include <arpa/inet.h>

#include <cstring>
#include <thread>

#include "service/http_json.h"

namespace quorlen {
namespace {

LinkGrant grantOf(const api::JoinResponse& j) { return {j.Session, j.Key, j.CertSHA256, j.DataAddr}; }

}  // namespace

std::vector<uint8_t> grantedAddress(const std::string& text) {
  uint8_t b[16] = {0};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(b + 12, &v4, 4);
    return {b, b + 16};
  }
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return {b, b + 16};
  return {};
}

// With a 30 s limit, exactly 30 s of silence keeps the link and 30 s plus 1 ns drops it.
bool silentTooLong(int64_t nowWall, int64_t lastRxWall, std::chrono::nanoseconds limit) {
  return nowWall - lastRxWall > limit.count();
}

Tunnel::Tunnel(std::shared_ptr<Device> d, std::string base, std::string c, std::string n, TunnelDeps ds)
    : dev(std::move(d)),
      apiBase(std::move(base)),
      code(std::move(c)),
      nick(std::move(n)),
      deps(std::move(ds)),
      clock(deps.clock ? *deps.clock : systemClock()),
      http(deps.http ? *deps.http : sharedHttpClient()) {}

Result<std::shared_ptr<Tunnel>> Tunnel::connect(std::string apiBase, std::string code, std::string nick,
                                                TunnelDeps deps) {
  // The defaults are filled in before deps is moved into the tunnel, so the supervisor's reconnect
  // uses the same dial and device opener.
  if (!deps.openDevice) deps.openDevice = [] { return openDevice(); };
  if (!deps.dial) {
    LinkTimings lt = deps.linkTimings;
    // The link timings are captured by value, so later dials use the values deps held at connect
    // time.
    deps.dial = [lt](const api::JoinResponse& j) { return dialLink(grantOf(j), lt); };
  }
  auto opened = deps.openDevice();
  if (!opened) return opened.error();
  std::shared_ptr<Device> dev = std::move(*opened);

  auto t = std::make_shared<Tunnel>(dev, std::move(apiBase), std::move(code), std::move(nick), std::move(deps));
  // Named pair members, not a structured binding: clang before 16 cannot capture one in a lambda.
  auto joined = t->doJoin();
  const api::JoinResponse& granted = joined.first;
  const Error& joinErr = joined.second;
  {
    std::lock_guard lk(t->mu);
    // The grant is stored even when the join failed, so that the leave inside fail, which reads
    // Join(), sends the session that came back.
    t->join = granted;
  }
  // No threads are running yet, so the adapter is closed directly rather than through stop.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Tunnel>> {
    if (!granted.Session.empty()) t->leave();
    dev->Close();
    return err;
  };
  if (joinErr) return fail(joinErr);

  if (Error e = dev->Configure(grantedAddress(granted.IP), granted.Prefix, granted.MTU))
    return fail(Error::WithCause("configure adapter " + dev->Name() + ": " + e.text(), e));

  auto dialed = t->deps.dial(granted);
  if (!dialed) return fail(dialed.error());

  // The state and lastRx are set before the threads start, so the supervisor's first silence check
  // measures from this moment.
  t->state.store(LinkState::Connected);
  t->lastRx.store(t->clock.wallNanos());
  t->setLink(*dialed);
  t->spawn(&Tunnel::readDev);
  t->spawn(&Tunnel::supervise);
  return t;
}

std::pair<api::JoinResponse, Error> Tunnel::doJoin() {
  api::JoinRequest req{code, nick, dev->Mode()};
  api::JoinResponse resp;
  Error err = httpJSON(http, "POST", apiBase + "/v1/join", "", req, &resp);
  return {std::move(resp), std::move(err)};
}

void Tunnel::leave() { leaveGrant(Join()); }

// Errors from the leave request are discarded: there is no caller left to report them to.
void Tunnel::leaveGrant(const api::JoinResponse& grant) {
  api::SessionAuth auth{grant.Session, grant.Key};
  (void)httpJSON(http, "POST", apiBase + "/v1/leave", "", auth, nullptr);
}

bool Tunnel::setLink(const std::shared_ptr<clink>& l) {
  {
    std::lock_guard lk(mu);
    // stop() sets done before it closes the link under mu, so a link that
    // arrives after that point would never be closed by it.
    if (isDone()) {
      l->Close();
      return false;
    }
    link = l;
  }
  lastRx.store(clock.wallNanos());
  spawnLinkReader(l);
  return true;
}

// The link is closed whatever happens. Only the installed link clears the field and signals loss,
// so a reader of a link that was already replaced ends quietly. lostPending is a single flag, so
// several losses before the supervisor wakes count as one.
void Tunnel::linkDown(const std::shared_ptr<clink>& l) {
  l->Close();
  bool wasCurrent = false;
  {
    std::lock_guard lk(mu);
    if (link == l) {
      link.reset();
      wasCurrent = true;
    }
  }
  if (!wasCurrent) return;
  {
    std::lock_guard lk(sigMu);
    lostPending = true;
  }
  sigCv.notify_all();
}

std::shared_ptr<clink> Tunnel::currentLink() const {
  std::lock_guard lk(mu);
  return link;
}

void Tunnel::spawn(void (Tunnel::*fn)()) {
  // Each detached thread holds a shared_ptr to the tunnel, which stays alive until every thread
  // returns. shared_from_this needs the tunnel to be owned by a shared_ptr, as connect does with
  // make_shared.
  std::thread([self = shared_from_this(), fn] { ((*self).*fn)(); }).detach();
}

void Tunnel::spawnLinkReader(std::shared_ptr<clink> l) {
  std::thread([self = shared_from_this(), l = std::move(l)] { self->readLink(l); }).detach();
}

void Tunnel::stop(const std::string& msg) {
  std::call_once(once, [&] {
    {
      std::lock_guard lk(errMu);
      // The message is stored before doneFlag is set, so Stopped never sees done with the message
      // still missing.
      errMsg = msg;
    }
    {
      std::lock_guard lk(sigMu);
      // The flag is set under sigMu, so a waiter that has just checked isDone cannot miss the
      // notify that follows.
      doneFlag.store(true, std::memory_order_release);
    }
    sigCv.notify_all();
    leave();
    {
      // The field stays set: its reader fails and takes it down.
      std::lock_guard lk(mu);
      if (link) link->Close();
    }
    dev->Close();
  });
}

std::string Tunnel::State() const {
  switch (state.load()) {
    case LinkState::Connected:
      return "connected";
    case LinkState::Reconnecting:
      return "reconnecting";
    case LinkState::None:
      break;
  }
  return "";
}

std::pair<bool, std::string> Tunnel::Stopped() const {
  // The flag is read without a lock, so this never waits for a stop that is still closing things.
  if (!isDone()) return {false, ""};
  std::lock_guard lk(errMu);
  return {true, errMsg};
}

std::string Tunnel::Transport() const {
  std::lock_guard lk(mu);
  return link ? link->transport : "-";
}

api::JoinResponse Tunnel::Join() const {
  std::lock_guard lk(mu);
  return join;
}

}  // namespace quorlen

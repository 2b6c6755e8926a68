// Round-trip measurement: TCP connection set-ups to a server's data address,
// timed from before the name is resolved until the connection is open.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstring>
#include <optional>
#include <vector>

#include "service/directory.h"
#include "util/fd.h"

namespace quorlen {
namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so that a wait never ends before its deadline.
int64_t msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left;
}

// "host:port" or "[v6]:port"; the port is required.
bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos || hp.find(':') != colon) return false;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  return !port.empty();
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Resolves within the deadline. Names are looked up on a thread of their
// own so that a stalled resolver cannot hold the measurement past its limit;
// a lookup that outlives the deadline is left to finish and clean up alone.
AddrList resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) == 0) return AddrList(res);

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;       // guarded by mu
    bool abandoned = false;  // guarded by mu
    AddrList result;         // guarded by mu
  };
  auto l = std::make_shared<Lookup>();
  try {
    std::thread([l, host, port] {
      addrinfo h{};
      h.ai_family = AF_UNSPEC;
      h.ai_socktype = SOCK_STREAM;
      addrinfo* r = nullptr;
      AddrList got(getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &h, &r) == 0 ? r : nullptr);
      std::lock_guard lk(l->mu);
      l->done = true;
      if (!l->abandoned) l->result = std::move(got);
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: this attempt fails
  }
  std::unique_lock lk(l->mu);
  if (!l->cv.wait_until(lk, deadline, [&] { return l->done; })) {
    l->abandoned = true;
    return nullptr;
  }
  return std::move(l->result);
}

// One connection set-up within the deadline; the open socket, or none.
UniqueFd connectOnce(const std::string& host, const std::string& port, Clock::time_point deadline) {
  AddrList addrs = resolve(host, port, deadline);
  for (addrinfo* a = addrs.get(); a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) continue;
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(msLeft(deadline)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};  // out of time
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
      break;
    }
    if (Clock::now() >= deadline) return {};
  }
  return {};
}

}  // namespace

Result<std::chrono::nanoseconds> pingData(const std::string& hostPort, std::chrono::milliseconds limit) {
  std::string host, port;
  const bool parsed = splitHostPort(hostPort, host, port);
  std::optional<std::chrono::nanoseconds> best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = Clock::now();
    if (!parsed) continue;
    UniqueFd conn = connectOnce(host, port, start + limit);
    if (!conn.valid()) continue;
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    conn.reset();
    if (!best || took < *best) best = took;
  }
  if (!best) return Error::New("no reply");
  return *best;
}

int64_t rttMillis(std::chrono::nanoseconds best) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(best).count() + 1;
}

}  // namespace quorlen

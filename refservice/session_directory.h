#pragma once
// What a data endpoint asks of the room server it belongs to: whether a
// session is held with a key, and what the session was granted.
#include <cstdint>
#include <optional>
#include <string>

#include "refservice/wire.h"

namespace quorlen::refsvc {

struct SessionGrant {
  std::string roomId;
  bool tap = false;  // the member's adapter mode: Ethernet frames (tap) or IP packets (tun)
  uint32_t ip = 0;   // the granted IPv4 address, host order
  int prefix = 24;
};

class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // The grant of session `id` when it is held with exactly `key`; called on
  // the endpoint's own thread, so it must be quick and thread-safe.
  virtual std::optional<SessionGrant> authenticate(uint64_t id, const SessionKey& key) = 0;
};

}  // namespace quorlen::refsvc

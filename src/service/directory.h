#pragma once
// The server directory: the registry's list of servers with round-trip times
// we measure ourselves, lookups by id, the automatic choice of a server, and
// the share code that names a room ("main.ABCDE-FGHIJ").
//
// The list itself belongs to the application state; these operations reach
// it through DirectoryStore, which the application implements under its
// mutex. No lock is held here across a network call or a measurement.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/servers.h"
#include "util/result.h"

namespace quorlen {

struct DirectorySettings {
  std::string registry;  // base URL of the registry
  std::string server;    // chosen server id; "" or "auto" for automatic choice
  std::string region;    // passed to the suggestion call when not empty
};

// The application's side. Each call takes and releases the application's
// mutex itself; the caller of the operations below must not hold it.
class DirectoryStore {
 public:
  virtual ~DirectoryStore() = default;
  // A copy of the settings.
  virtual DirectorySettings settings() = 0;
  // A copy of the first stored server whose id equals `id` byte for byte.
  virtual std::optional<api::ServerInfo> find(const std::string& id) = 0;
  // Replaces the stored list whole (none when the registry sent no list).
  virtual void store(std::optional<std::vector<api::ServerInfo>> list) = 0;
};

// Best time of three TCP connects; the seam for tests that fix the times.
using PingFunc = std::function<Result<std::chrono::nanoseconds>(const std::string& hostPort)>;

// Three TCP connection set-ups to `hostPort`, one after another, each given
// at most `limit`; the shortest that succeeded, or "no reply". No data is sent.
Result<std::chrono::nanoseconds> pingData(const std::string& hostPort,
                                          std::chrono::milliseconds limit = std::chrono::seconds(2));

// Whole milliseconds (remainder dropped) plus one: 0.4 ms gives 1.
int64_t rttMillis(std::chrono::nanoseconds best);

// Fetches the registry's list, measures every server at once, sorts it
// (measured servers by rtt_ms, unmeasured last, in the registry's order) and
// stores it. On failure the stored list stays as it was.
Result<std::optional<std::vector<api::ServerInfo>>> refreshServers(DirectoryStore& store, const PingFunc& ping = nullptr);

// The stored server with this id; a miss refreshes once and looks again. A
// failed refresh counts as not found.
std::optional<api::ServerInfo> serverByID(DirectoryStore& store, const std::string& id,
                                          const PingFunc& ping = nullptr);

// The server for a new room or for a share code that names none: the fastest
// of the registry's suggestions (the first listed on a tie or when none
// answers) unless the settings name a server.
Result<api::ServerInfo> chosenServer(DirectoryStore& store, const PingFunc& ping = nullptr);

// Server id and room code: trimmed, split at the last dot; no dot gives an
// empty server id.
std::pair<std::string, std::string> splitShareCode(std::string_view code);

}  // namespace quorlen

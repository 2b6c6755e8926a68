#pragma once
// The registry's server directory records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/time.h"

namespace quorlen::api {

// One server of the directory.
struct ServerInfo {
  std::string ID;        // server id; in a share code it stands before the last dot
  std::string Name;      // display name
  std::string Region;    // passed through
  std::string APIURL;    // base URL of the server's own API
  std::string DataAddr;  // host:port of the data link and of the round-trip measurement
  int64_t Capacity = 0;
  int64_t Load = 0;
  int64_t Rooms = 0;
  Time LastSeen;      // always written, the zero time included
  int64_t RTTms = 0;  // filled in by the client; 0 means not measured (and is not written)
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// The registry's reply to the server list and to the suggestion call.
struct ServerList {
  int64_t Version = 0;
  bool Changed = false;
  std::optional<std::vector<ServerInfo>> Servers;  // no list when the key is missing or null
};

}  // namespace quorlen::api

namespace quorlen::json {

template <>
struct Fields<api::ServerInfo> {
  using T = api::ServerInfo;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("name", &T::Name), field("region", &T::Region), field("api_url", &T::APIURL),
      field("data_addr", &T::DataAddr), field("capacity", &T::Capacity), field("load", &T::Load),
      field("rooms", &T::Rooms), field("last_seen", &T::LastSeen), field("rtt_ms", &T::RTTms, omitEmpty));
};

template <>
struct Fields<api::ServerList> {
  using T = api::ServerList;
  static constexpr auto list = std::make_tuple(field("version", &T::Version), field("changed", &T::Changed),
                                               field("servers", &T::Servers, omitEmpty));
};

}  // namespace quorlen::json

#pragma once
// Room records: a server's rooms, the page's room row and the room bodies.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/time.h"

namespace quorlen::api {

// One room on a server.
struct RoomInfo {
  std::string ID;  // last segment of the room's path in the service API
  std::string Name;
  std::string Code;
  int64_t Capacity = 0;
  int64_t Members = 0;
  bool Trial = false;
  int64_t Contributors = 0;
  int64_t PerDayIRR = 0;
  Time Created;
  Time Expires;
  std::optional<int64_t> BalanceIRR;  // absent and null read as no value; 0 is a value
  friend bool operator==(const RoomInfo&, const RoomInfo&) = default;
};

// One row of the page's room list: "server" first, then every RoomInfo key at
// the same level. Written only.
struct hostRoom {
  std::string Server;  // id of the server that holds the room
  RoomInfo Room;
};

// Read from the page by POST /api/rooms and sent on unchanged; all keys always written.
struct CreateRoomRequest {
  std::string Name;
  int64_t Capacity = 0;
  int64_t Days = 0;
  bool Trial = false;
};

// PATCH of a room: {"capacity": n}.
struct CapacityChange {
  int64_t Capacity = 0;
};

// Extension of a room: {"days": n}.
struct Extension {
  int64_t Days = 0;
};

// Contribution to a room: {"code": room code without the server id, "days": n}.
struct Contribution {
  std::string Code;
  int64_t Days = 0;
};

}  // namespace quorlen::api

namespace quorlen::json {

template <>
struct Fields<api::RoomInfo> {
  using T = api::RoomInfo;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("name", &T::Name), field("code", &T::Code), field("capacity", &T::Capacity),
      field("members", &T::Members), field("trial", &T::Trial), field("contributors", &T::Contributors),
      field("per_day_irr", &T::PerDayIRR), field("created", &T::Created), field("expires", &T::Expires),
      field("balance_irr", &T::BalanceIRR, omitEmpty));
};

template <>
struct Fields<api::hostRoom> {
  using T = api::hostRoom;
  static constexpr auto list = std::make_tuple(field("server", &T::Server), embed(&T::Room));
};

template <>
struct Fields<api::CreateRoomRequest> {
  using T = api::CreateRoomRequest;
  static constexpr auto list = std::make_tuple(field("name", &T::Name), field("capacity", &T::Capacity),
                                               field("days", &T::Days), field("trial", &T::Trial));
};

template <>
struct Fields<api::CapacityChange> {
  static constexpr auto list = std::make_tuple(field("capacity", &api::CapacityChange::Capacity));
};

template <>
struct Fields<api::Extension> {
  static constexpr auto list = std::make_tuple(field("days", &api::Extension::Days));
};

template <>
struct Fields<api::Contribution> {
  using T = api::Contribution;
  static constexpr auto list = std::make_tuple(field("code", &T::Code), field("days", &T::Days));
};

}  // namespace quorlen::json

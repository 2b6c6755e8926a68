#pragma once
// Bodies the page posts to the room endpoints. Read only; keys are matched
// exactly, then regardless of letter case.
#include <cstdint>
#include <string>

#include "util/json.h"

namespace quorlen {

// POST /api/rooms/action.
struct RoomActionRequest {
  std::string Server;    // id of the server that holds the room
  std::string ID;        // the room's id on that server
  std::string Action;    // "contribute", "capacity" or "delete", letter case included
  int64_t Days = 0;      // used by "contribute"
  int64_t Capacity = 0;  // used by "capacity"
};

// POST /api/contribute.
struct ContributionRequest {
  std::string Code;  // share code: server id, a dot, the room code
  int64_t Days = 0;
};

}  // namespace quorlen

namespace quorlen::json {

template <>
struct Fields<RoomActionRequest> {
  using T = RoomActionRequest;
  static constexpr auto list = std::make_tuple(field("server", &T::Server), field("id", &T::ID),
                                               field("action", &T::Action), field("days", &T::Days),
                                               field("capacity", &T::Capacity));
};

template <>
struct Fields<ContributionRequest> {
  using T = ContributionRequest;
  static constexpr auto list = std::make_tuple(field("code", &T::Code), field("days", &T::Days));
};

}  // namespace quorlen::json

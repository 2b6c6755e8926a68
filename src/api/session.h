#pragma once
// Records of joining a room and of the joined room's state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/time.h"

namespace quorlen::api {

struct JoinRequest {
  std::string Code;  // the room code, after the share code's last dot
  std::string Nickname;
  std::string Mode;  // "tun" or "tap"
};

// The server's grant of a session.
struct JoinResponse {
  std::string Session;     // session number, hexadecimal
  std::string Key;         // session key, hexadecimal
  std::string CertSHA256;  // fingerprint of the server's certificate, hexadecimal
  std::string IP;          // IPv4 address for the adapter
  int64_t Prefix = 0;
  int64_t MTU = 0;
  std::string DataAddr;  // host:port of the data link
  std::string RoomName;
  std::string Mode;  // not used by the client
  Time Expires;      // not used by the client
  friend bool operator==(const JoinResponse&, const JoinResponse&) = default;
};

// Names a session to its server (leave, session information).
struct SessionAuth {
  std::string Session;
  std::string Key;
};

struct MemberInfo {
  std::string Nick;
  std::string IP;
  std::string Mode;
  friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

// The state of the joined room.
struct SessionInfo {
  std::string RoomName;
  Time Expires;
  int64_t Capacity = 0;
  std::optional<std::vector<MemberInfo>> Members;  // no list is written as null
};

}  // namespace quorlen::api

namespace quorlen::json {

template <>
struct Fields<api::JoinRequest> {
  using T = api::JoinRequest;
  static constexpr auto list =
      std::make_tuple(field("code", &T::Code), field("nickname", &T::Nickname), field("mode", &T::Mode));
};

template <>
struct Fields<api::JoinResponse> {
  using T = api::JoinResponse;
  static constexpr auto list = std::make_tuple(
      field("session", &T::Session), field("key", &T::Key), field("cert_sha256", &T::CertSHA256), field("ip", &T::IP),
      field("prefix", &T::Prefix), field("mtu", &T::MTU), field("data_addr", &T::DataAddr),
      field("room_name", &T::RoomName), field("mode", &T::Mode), field("expires", &T::Expires));
};

template <>
struct Fields<api::SessionAuth> {
  using T = api::SessionAuth;
  static constexpr auto list = std::make_tuple(field("session", &T::Session), field("key", &T::Key));
};

template <>
struct Fields<api::MemberInfo> {
  using T = api::MemberInfo;
  static constexpr auto list = std::make_tuple(field("nick", &T::Nick), field("ip", &T::IP), field("mode", &T::Mode));
};

template <>
struct Fields<api::SessionInfo> {
  using T = api::SessionInfo;
  static constexpr auto list = std::make_tuple(field("room_name", &T::RoomName), field("expires", &T::Expires),
                                               field("capacity", &T::Capacity), field("members", &T::Members));
};

}  // namespace quorlen::json

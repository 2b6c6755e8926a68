#pragma once
// The data link's messages as the endpoint sees them: one type byte and a
// body; over TLS each message is preceded by its 2-byte big-endian length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorlen::refsvc {

inline constexpr uint8_t kMsgAuth = 1;
inline constexpr uint8_t kMsgPacket = 2;
inline constexpr uint8_t kMsgKeepalive = 3;
inline constexpr uint8_t kMsgAccepted = 4;
inline constexpr uint8_t kMsgUnknownSession = 5;

inline constexpr size_t kAuthLen = 41;
// Clients send at most 1601 bytes; anything up to the readers' 2048-byte
// buffers is still relayed, larger messages are dropped.
inline constexpr size_t kMaxMessage = 2048;

using SessionKey = std::array<uint8_t, 32>;

struct AuthMessage {
  uint64_t session = 0;
  SessionKey key{};
};

// The authentication message, or nothing when `msg` is not exactly one.
std::optional<AuthMessage> parseAuth(const uint8_t* msg, size_t n);

inline uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t readBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace quorlen::refsvc

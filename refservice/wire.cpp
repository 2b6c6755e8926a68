/*
 * Decodes the 41-byte authentication message: type byte, big-endian 8-byte session, then the
 * 32-byte key.
 */
#include "refservice/wire.h"

#include <cstring>

namespace quorlen::refsvc {

std::optional<AuthMessage> parseAuth(const uint8_t* msg, size_t n) {
  if (n != kAuthLen || msg[0] != kMsgAuth) return std::nullopt;
  AuthMessage a;
  for (int i = 0; i < 8; ++i) a.session = a.session << 8 | msg[1 + i];
  std::memcpy(a.key.data(), msg + 9, a.key.size());
  return a;
}

}  // namespace quorlen::refsvc

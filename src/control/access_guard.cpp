#include "control/access_guard.h"

#include <openssl/crypto.h>

namespace quorlen {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool guardAdmits(const ControlRequest& req, std::string_view listenAddr, std::string_view token) {
  // Two Host headers could name two hosts; which one a proxy or a browser
  // meant is unknowable, so neither is trusted.
  if (req.headerCount("Host") != 1 || *req.header("Host") != listenAddr) return false;
  if (!req.authority.empty() && req.authority != listenAddr) return false;
  const std::string* sent = req.header("X-Token");
  if (token.empty() || sent == nullptr) return false;
  return constantTimeEqual(*sent, token);
}

ControlResponse forbidden() { return plainError(403, "forbidden"); }

}  // namespace quorlen

#pragma once
// The control API's TCP listener.
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace quorlen {

struct Listener {
  UniqueFd fd;
  std::string addrText;  // numeric host and port as bound: "127.0.0.1:41234", "[::1]:41234"
  bool loopback = false;  // the bound address is in 127.0.0.0/8 or is ::1
};

// Resolves and binds `hostPort` ("127.0.0.1:0", "localhost:8080", "[::1]:0",
// ":8080") and listens. An empty host means every address.
Result<Listener> openListener(const std::string& hostPort);

}  // namespace quorlen

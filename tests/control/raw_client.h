#pragma once
// A plain-socket HTTP/1.1 client for the tests: it sends exactly the bytes it
// is given, so headers can be duplicated, left out or malformed at will.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace quorlen::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive name), "" when absent.
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port. Every read gives up after 5 seconds.
  explicit RawClient(uint16_t port);

  bool connected() const { return fd_.valid(); }
  // Sends all of `bytes`; false when the peer has gone.
  bool send(std::string_view bytes);
  // Reads one final response (interim 1xx answers are collected in
  // `interim`, or returned when stopAtInterim). For a HEAD request pass
  // head=true: no body follows.
  std::optional<RawResponse> read(bool head = false, bool stopAtInterim = false);
  // True when the peer closes the connection with no further bytes.
  bool closedByPeer();
  std::vector<int> interim;

 private:
  bool fill();  // reads more bytes into buf_; false on EOF, error or time-out
  UniqueFd fd_;
  std::string buf_;
};

// Opens a listening TCP socket on 127.0.0.1 with a port picked by the system.
UniqueFd listenLoopback(uint16_t* port);

// Descriptors open in this process.
int openFdCount();

}  // namespace quorlen::testing

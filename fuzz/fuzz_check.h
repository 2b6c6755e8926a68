#pragma once
// What the fuzz targets share: an invariant check that stops the run with a
// message (libFuzzer then keeps the input), and the input as a string view.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorlen::fuzz {

// A broken invariant is a finding: abort so that both libFuzzer and the
// corpus replay report the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorlen::fuzz

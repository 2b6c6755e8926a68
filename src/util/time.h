#pragma once
// An instant with the zone offset it was written in, as the service's RFC 3339
// times carry it. The zero value is 0001-01-01T00:00:00Z.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlen {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSec = kZeroUnix;
  int32_t nsec = 0;
  int32_t offsetSec = 0;  // east of UTC

  bool isZero() const { return unixSec == kZeroUnix && nsec == 0; }
  static Time fromUnixNanos(int64_t ns);
  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for
// offset 0. Fails for years outside 0..9999.
Result<std::string> formatRFC3339(const Time& t);
// Any RFC 3339 text (the quirks the service's own encoder accepts).
Result<Time> parseRFC3339(std::string_view s);

}  // namespace quorlen

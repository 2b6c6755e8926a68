#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorlen {

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hexEncode(const uint8_t* data, size_t n);
inline std::string hexEncode(const std::vector<uint8_t>& b) { return hexEncode(b.data(), b.size()); }

// Strict decoding (either case). On failure the error says what was wrong
// ("encoding/hex: invalid byte: U+0067 'g'", "encoding/hex: odd length hex string").
Result<std::vector<uint8_t>> hexDecode(std::string_view s);

// Lenient decoding: the bytes decoded before the first bad character or odd last digit.
std::vector<uint8_t> hexDecodePrefix(std::string_view s);

// An unsigned 64-bit number in base 16: digits only, either case, no sign or prefix.
Result<uint64_t> parseHexU64(std::string_view s);

}  // namespace quorlen

/*
 * Draws bytes from OpenSSL's generator and shapes them into hex strings, 64-bit numbers, room
 * codes and passwords; every helper goes through randomBytes, so a generator failure aborts the
 * process.
 */
#include "refservice/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/hex.h"

namespace quorlen::refsvc {

void randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("quorlen-refservice: the random generator failed\n", stderr);
    std::abort();
  }
}

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  randomBytes(b.data(), b.size());
  return hexEncode(b);
}

uint64_t randomU64() {
  uint8_t b[8];
  randomBytes(b, sizeof b);
  uint64_t v = 0;
  // Bytes are taken big-endian: the first byte ends up as the top eight bits.
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

namespace {
// Uniform picks from `alphabet` (rejection sampling, no modulo bias).
std::string pick(std::string_view alphabet, size_t n) {
  std::string out;
  // With 26 letters, 256 % 26 is 22, so limit is 234 and bytes 234 to 255 are thrown away, leaving
  // 9 byte values for each letter.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < n) {
    uint8_t b[32];
    randomBytes(b, sizeof b);
    for (uint8_t x : b) {
      if (x < limit && out.size() < n) out.push_back(alphabet[x % alphabet.size()]);
    }
  }
  return out;
}
}  // namespace

std::string randomRoomCode() {
  std::string s = pick("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 10);
  return s.substr(0, 5) + "-" + s.substr(5);
}

std::string randomPassword(size_t n) { return pick("abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789", n); }

}  // namespace quorlen::refsvc

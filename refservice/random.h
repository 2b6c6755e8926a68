#pragma once
// Secrets and identifiers drawn from OpenSSL's generator.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlen::refsvc {

// Fills `out`; the process cannot go on without randomness, so a failure of
// the generator aborts.
void randomBytes(uint8_t* out, size_t n);
std::string randomHex(size_t bytes);
uint64_t randomU64();
// Ten letters as "ABCDE-FGHIJ".
std::string randomRoomCode();
// Letters and digits without look-alikes, for a password shown to a person.
std::string randomPassword(size_t n);

}  // namespace quorlen::refsvc

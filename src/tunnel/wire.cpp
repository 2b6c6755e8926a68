/*
 * Encodes the data link's messages without any I/O. The authentication message is a type byte, a
 * big-endian 64-bit session and a key. A reply is classified by its first byte. Stream messages
 * carry a 2-byte big-endian length. FrameReader rebuilds whole frames from pieces: it collects the
 * header, sizes body_ from it, fills body_ until want_ bytes are present, then holds ready_ until
 * next().
 */
#include "tunnel/wire.h"

#include <algorithm>
#include <cstring>

#include "util/hex.h"

namespace quorlen {

AuthMessage encodeAuth(uint64_t session, std::span<const uint8_t> key) {
  AuthMessage m{};
  m[0] = msgAuth;
  // Big-endian: session 0x0102 puts 0x01 in m[7] and 0x02 in m[8].
  for (int i = 0; i < 8; ++i) m[1 + i] = static_cast<uint8_t>(session >> (8 * (7 - i)));
  // Bytes 9 to 40 hold the key. Any part not covered by a short key stays zero from the
  // value-initialised array.
  std::copy_n(key.begin(), std::min(key.size(), kSessionKeySize), m.begin() + 9);
  return m;
}

Result<AuthMessage> buildAuth(std::string_view sessionHex, std::string_view keyHex) {
  auto key = hexDecode(keyHex);
  if (!key) return key.error();
  auto session = parseHexU64(sessionHex);
  if (!session) return session.error();
  return encodeAuth(*session, *key);
}

Result<AuthFields> parseAuth(std::span<const uint8_t> msg) {
  if (msg.size() != kAuthMessageSize) return Error::New("authentication message has the wrong length");
  if (msg[0] != msgAuth) return Error::New("not an authentication message");
  AuthFields f;
  for (int i = 0; i < 8; ++i) f.session = f.session << 8 | msg[1 + i];
  std::copy_n(msg.begin() + 9, kSessionKeySize, f.key.begin());
  return f;
}

AuthReply classifyAuthReply(std::span<const uint8_t> reply) {
  if (reply.empty()) return AuthReply::Unexpected;
  if (reply[0] == msgAccepted) return AuthReply::Accepted;
  if (reply[0] == msgUnknownSession) return AuthReply::UnknownSession;
  return AuthReply::Unexpected;
}

std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint16_t length) {
  return {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

uint16_t decodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> header) {
  return static_cast<uint16_t>(header[0] << 8 | header[1]);
}

Error encodeFrame(std::span<const uint8_t> msg, std::vector<uint8_t>& out) {
  // A 65535-byte message fits, while 65536 bytes fails and leaves out unchanged.
  if (msg.size() > kMaxFrameLength) return Error::New("message too long for a stream frame");
  auto h = encodeFrameHeader(static_cast<uint16_t>(msg.size()));
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), msg.begin(), msg.end());
  return {};
}

FrameReader::FrameReader(size_t maxLength) : max_(maxLength) { body_.reserve(std::min(max_, kMaxFrameLength)); }

size_t FrameReader::feed(std::span<const uint8_t> in) {
  size_t used = 0;
  // While a message is ready, the caller must take it and call next() before more bytes are
  // accepted.
  if (ready_ || err_) return 0;
  while (headerHave_ < kFrameHeaderSize) {
    if (used == in.size()) return used;
    header_[headerHave_++] = in[used++];
    if (headerHave_ == kFrameHeaderSize) {
      want_ = decodeFrameHeader(header_);
      // The header bytes count as used, but no body is read, and the reader stays stuck since
      // next() requires ready_.
      if (want_ > max_) {
        err_ = errFrameTooLarge;
        return used;
      }
      body_.resize(want_);
      have_ = 0;
    }
  }
  // A zero-length frame gives n equal to 0 and becomes ready as soon as its header completes.
  size_t n = std::min(in.size() - used, want_ - have_);
  if (n > 0) std::memcpy(body_.data() + have_, in.data() + used, n);
  have_ += n;
  used += n;
  if (have_ == want_) ready_ = true;
  return used;
}

void FrameReader::next() {
  // Ignored unless a message is held, so it cannot clear an error.
  if (!ready_) return;
  ready_ = false;
  headerHave_ = 0;
  want_ = have_ = 0;
}

}  // namespace quorlen

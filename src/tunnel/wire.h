#pragma once
// The data link's wire format, free of I/O: message types, the authentication
// message and the 2-byte length framing used over TLS. The same code serves the
// client and any peer that has to speak the link (test peers, the reference
// service), so both sides agree byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quorlen {

// Every message starts with one of these type bytes.
inline constexpr uint8_t msgAuth = 1;
inline constexpr uint8_t msgPacket = 2;
inline constexpr uint8_t msgKeepalive = 3;
inline constexpr uint8_t msgAccepted = 4;
inline constexpr uint8_t msgUnknownSession = 5;

inline constexpr size_t kAuthMessageSize = 41;   // type, 8-byte session id, 32-byte key
inline constexpr size_t kSessionKeySize = 32;
inline constexpr size_t kFrameHeaderSize = 2;    // big-endian length before each stream message
inline constexpr size_t kMaxFrameLength = 0xffff;
inline constexpr size_t kLinkBufferSize = 2048;  // the readers' buffer; no message is longer
inline constexpr size_t kMaxClientMessage = 1601;  // type byte + the largest adapter packet

using AuthMessage = std::array<uint8_t, kAuthMessageSize>;

// The authentication message for a session id and key bytes. A key shorter
// than 32 bytes is padded with zeros, a longer one cut after 32 bytes.
AuthMessage encodeAuth(uint64_t session, std::span<const uint8_t> key);

// The authentication message from a join record's hexadecimal texts. The key is
// decoded first and the session parsed second, so a record that is wrong in
// both reports the key; either error is the decoder's or the parser's own.
Result<AuthMessage> buildAuth(std::string_view sessionHex, std::string_view keyHex);

// What a peer reads back out of an authentication message.
struct AuthFields {
  uint64_t session = 0;
  std::array<uint8_t, kSessionKeySize> key{};
};
// Fails unless msg is exactly 41 bytes and starts with msgAuth.
Result<AuthFields> parseAuth(std::span<const uint8_t> msg);

// How the client reads the endpoint's reply to its authentication: only the
// first byte counts; an empty reply is unexpected.
enum class AuthReply { Accepted, UnknownSession, Unexpected };
AuthReply classifyAuthReply(std::span<const uint8_t> reply);

// Stream framing. encodeFrame appends header and message to out in one piece;
// it fails for a message longer than a 16-bit length can describe.
std::array<uint8_t, kFrameHeaderSize> encodeFrameHeader(uint16_t length);
uint16_t decodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> header);
Error encodeFrame(std::span<const uint8_t> msg, std::vector<uint8_t>& out);

// Incremental reader of a framed byte stream, for callers that receive the
// stream in arbitrary pieces (memory BIOs, tests). Feed it bytes; whenever
// ready() it holds one whole message. A frame longer than maxLength is an error
// ("frame too large"), after which the reader takes no more bytes: the stream
// is out of step and the connection has to be dropped.
class FrameReader {
 public:
  explicit FrameReader(size_t maxLength = kLinkBufferSize);

  // Takes bytes until one message is complete or in is spent; returns how many
  // it took. Takes nothing while a message is ready or after an error.
  size_t feed(std::span<const uint8_t> in);
  bool ready() const { return ready_; }
  // The message held while ready().
  std::span<const uint8_t> message() const { return {body_.data(), want_}; }
  // Drops the held message and starts on the next one.
  void next();
  const Error& error() const { return err_; }

 private:
  size_t max_;
  std::array<uint8_t, kFrameHeaderSize> header_{};
  size_t headerHave_ = 0;
  std::vector<uint8_t> body_;
  size_t want_ = 0;  // body length once the header is complete
  size_t have_ = 0;
  bool ready_ = false;
  Error err_;
};

// Fixed errors of the framing and of the reply check, recognised by identity.
inline const Error errFrameTooLarge = Error::New("frame too large");
inline const Error errUnexpectedHandshake = Error::New("unexpected handshake reply");

}  // namespace quorlen

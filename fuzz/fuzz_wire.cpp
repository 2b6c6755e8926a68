// The data link's wire handling: a byte stream from the endpoint cut into
// frames (fed in pieces of varying size, as a memory BIO or a TCP read hands
// them over), each frame's first message taken as the reply to the
// authentication, and the authentication message built from a join record's
// texts. The frames must match a plain one-pass reading of the same stream.
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "tunnel/wire.h"

namespace quorlen::fuzz {
namespace {

struct Framed {
  std::vector<std::vector<uint8_t>> messages;
  bool tooLarge = false;
};

// The stream read in one pass, frame after frame, stopping at a frame longer
// than `max` or at a frame cut short.
Framed expected(std::span<const uint8_t> s, size_t max) {
  Framed f;
  size_t at = 0;
  while (s.size() - at >= kFrameHeaderSize) {
    size_t len = static_cast<size_t>(s[at]) << 8 | s[at + 1];
    if (len > max) {
      f.tooLarge = true;
      break;
    }
    if (s.size() - at - kFrameHeaderSize < len) break;
    f.messages.emplace_back(s.begin() + at + kFrameHeaderSize, s.begin() + at + kFrameHeaderSize + len);
    at += kFrameHeaderSize + len;
  }
  return f;
}

void checkReply(std::span<const uint8_t> msg) {
  AuthReply r = classifyAuthReply(msg);
  if (msg.empty()) require(r == AuthReply::Unexpected, "empty reply accepted");
  if (!msg.empty() && msg[0] == msgAccepted) require(r == AuthReply::Accepted, "accepted reply missed");
  if (!msg.empty() && msg[0] == msgUnknownSession) require(r == AuthReply::UnknownSession, "unknown session missed");
  // A peer reading the same bytes as an authentication gets back exactly what it read.
  if (Result<AuthFields> a = parseAuth(msg)) {
    AuthMessage again = encodeAuth(a->session, a->key);
    require(std::equal(again.begin(), again.end(), msg.begin(), msg.end()), "authentication does not round-trip");
  }
}

void checkFraming(std::span<const uint8_t> stream, uint8_t pieceSeed, size_t max) {
  Framed want = expected(stream, max);
  FrameReader r(max);
  Framed got;
  size_t at = 0;
  size_t piece = pieceSeed % 7 + 1;
  // Each round either takes bytes or hands over a message, so the loop ends.
  for (size_t guard = 0; guard < 4 * stream.size() + 8; ++guard) {
    if (r.ready()) {
      auto m = r.message();
      require(m.size() <= max, "message longer than the limit");
      got.messages.emplace_back(m.begin(), m.end());
      checkReply(m);
      r.next();
      continue;
    }
    if (r.error() || at == stream.size()) break;
    size_t n = std::min(piece, stream.size() - at);
    size_t took = r.feed(stream.subspan(at, n));
    require(took <= n, "reader took more than it was given");
    at += took;
    piece = piece * 5 % 11 + 1;
  }
  got.tooLarge = is(r.error(), errFrameTooLarge);
  require(got.tooLarge == want.tooLarge, "frame limit disagrees with a one-pass reading");
  require(got.messages == want.messages, "frames differ from a one-pass reading");
  // A refused reader takes nothing more.
  if (r.error()) require(r.feed(stream) == 0, "reader takes bytes after an error");
}

}  // namespace
}  // namespace quorlen::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorlen;
  using namespace quorlen::fuzz;
  if (size == 0) return 0;
  std::span<const uint8_t> all(data, size);
  std::span<const uint8_t> stream = all.subspan(1);
  checkFraming(stream, data[0], kLinkBufferSize);
  checkFraming(stream, data[0], data[0]);  // small limits reach the refusal quickly
  checkReply(stream);

  // The same bytes as a join record's session and key texts, split at the first newline.
  std::string_view s = text(stream.data(), stream.size());
  size_t nl = s.find('\n');
  std::string_view session = s.substr(0, nl);
  std::string_view key = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  if (Result<AuthMessage> m = buildAuth(session, key)) {
    require((*m)[0] == msgAuth, "authentication without its type byte");
    require(parseAuth(*m).ok(), "built authentication does not parse");
  }
  return 0;
}

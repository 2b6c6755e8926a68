/*
 * Carries tunnel messages over an SslConn in one of two modes. Over DTLS each message is one
 * record; over TLS each is wrapped by encodeFrame and read back header first, then body.
 * authenticate runs once on a fresh link: it sends the auth message, waits a bounded time for one
 * reply and classifies it.
 */
#include "tunnel/link.h"

#include <array>

namespace quorlen {

clink::clink(std::unique_ptr<SslConn> conn, bool streamMode, std::string transportName,
             std::chrono::milliseconds writeLimitMs)
    : c(std::move(conn)), stream(streamMode), transport(std::move(transportName)), writeLimit(writeLimitMs) {}

// The lock spans setting the deadline and the write, so concurrent writers neither interleave
// frames nor share frameBuf, and each write gets writeLimit counted from its own start.
Error clink::writeRaw(std::span<const uint8_t> msg) {
  std::lock_guard lock(wmu);
  c->setWriteDeadline(std::chrono::steady_clock::now() + writeLimit);
  if (!stream) return c->write(msg);
  frameBuf.clear();
  if (Error err = encodeFrame(msg, frameBuf)) return err;
  return c->write(frameBuf);
}

Result<size_t> clink::read(std::span<uint8_t> buf) {
  if (!stream) return c->read(buf);
  std::array<uint8_t, kFrameHeaderSize> header{};
  if (Error err = c->readFull(header)) return err;
  size_t n = decodeFrameHeader(header);
  // The body stays unread: the stream is out of step and the owner drops the link.
  if (n > buf.size()) return errFrameTooLarge;
  if (Error err = c->readFull(buf.first(n))) return err;
  return n;
}

void clink::Close() { c->close(); }

Result<std::shared_ptr<clink>> clink::authenticate(std::shared_ptr<clink> l, const AuthMessage& auth,
                                                   std::chrono::milliseconds replyWithin) {
  if (Error err = l->writeRaw(auth)) {
    l->Close();
    return err;
  }
  // The deadline covers only the reply and is cleared afterwards, so later reads on the link wait
  // without limit.
  l->c->setReadDeadline(std::chrono::steady_clock::now() + replyWithin);
  std::array<uint8_t, kLinkBufferSize> reply{};
  auto n = l->read(reply);
  if (!n) {
    l->Close();
    return n.error();
  }
  l->c->setReadDeadline(std::nullopt);
  // Only Accepted hands the link on; every other outcome closes it first.
  switch (classifyAuthReply(std::span(reply.data(), *n))) {
    case AuthReply::Accepted:
      return l;
    case AuthReply::UnknownSession:
      l->Close();
      return errSessionUnknown;
    case AuthReply::Unexpected:
      break;
  }
  l->Close();
  return errUnexpectedHandshake;
}

}  // namespace quorlen

#pragma once
// A TLS client on its own TCP connection. The SSL object works on memory
// BIOs: the endpoint's loop moves ciphertext between them and the
// non-blocking socket, so a slow client never blocks the relay; what the
// socket cannot take yet waits in a bounded queue.
#include <vector>

#include "refservice/link.h"
#include "refservice/ossl.h"
#include "util/fd.h"
#include "util/result.h"

namespace quorlen::refsvc {

class TlsLink final : public Link {
 public:
  static Result<std::unique_ptr<TlsLink>> make(SSL_CTX* ctx, UniqueFd fd, int epollFd, uint64_t id);

  bool stream() const override { return true; }
  bool send(const uint8_t* msg, size_t n) override;
  void farewell() override;

  int fd() const { return fd_.get(); }
  uint64_t id() const { return id_; }

  // Moves what the socket holds into the SSL object (a bounded amount per
  // call) and the handshake on. False when the connection failed.
  bool pull();
  // The next whole message; `msg` stays valid until the next call. Closed
  // also covers the peer's end of stream and a frame longer than kMaxMessage.
  ReadStatus next(const uint8_t*& msg, size_t& n);
  // Sends what is queued; false when the connection failed.
  bool flush();

 private:
  TlsLink(UniqueFd fd, SslPtr ssl, BIO* rbio, BIO* wbio, int epollFd, uint64_t id);
  bool drainSsl();  // ciphertext from the SSL object into the queue, then flush
  void armWrite(bool on);

  static constexpr size_t kMaxQueued = 512 * 1024;

  UniqueFd fd_;
  SslPtr ssl_;
  BIO* rbio_;  // owned by ssl_
  BIO* wbio_;  // owned by ssl_
  int epollFd_;
  uint64_t id_;
  bool eof_ = false;
  bool writeArmed_ = false;
  std::vector<uint8_t> in_;  // plaintext stream, consumed from inOff_
  size_t inOff_ = 0;
  size_t inLen_ = 0;
  std::vector<uint8_t> out_;  // ciphertext waiting for the socket, from outOff_
  size_t outOff_ = 0;
  std::vector<uint8_t> frame_;  // scratch for one outgoing frame
};

}  // namespace quorlen::refsvc

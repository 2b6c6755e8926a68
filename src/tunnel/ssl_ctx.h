#pragma once
// OpenSSL client contexts for the data link and the texts of OpenSSL failures.
#include <openssl/ssl.h>

#include <memory>
#include <mutex>

#include "tunnel/pin.h"
#include "util/result.h"

namespace quorlen {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

enum class SslMode { Datagram, Stream };

// Runs a PeerCertCheck from inside OpenSSL's verification and keeps the
// check's own refusal, so that a failed handshake can report it instead of
// OpenSSL's generic "certificate verify failed".
class PeerCheckSlot {
 public:
  explicit PeerCheckSlot(PeerCertCheck check) : check_(std::move(check)) {}
  // Returns the check's verdict for the chain in store (leaf first).
  Error run(X509_STORE_CTX* store);
  // The last refusal, or no error.
  Error refusal() const;

 private:
  PeerCertCheck check_;
  mutable std::mutex mu_;  // guards refusal_ (a renegotiation may run the check in another thread)
  Error refusal_;
};

// A client context: DTLS 1.2 exactly (Datagram) or TLS 1.2 and later (Stream),
// chain and name verification off and slot's check installed as the only
// check of the server. slot must outlive the context and every SSL made from it.
Result<UniqueSslCtx> newClientCtx(SslMode mode, PeerCheckSlot* slot);

// The text of a failed SSL_* call from the thread's OpenSSL error queue, else
// from savedErrno, else from the SSL error code. Call it right after the
// failed call, under whatever lock guarded it; it empties the queue.
Error sslCallError(int sslErr, int savedErrno);

}  // namespace quorlen

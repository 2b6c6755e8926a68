#include "tunnel/ssl_ctx.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace quorlen {
namespace {

std::vector<uint8_t> derOf(X509* cert) {
  // i2d_X509 hands back the encoding as received: OpenSSL keeps it cached.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

int verifyWithSlot(X509_STORE_CTX* store, void* arg) {
  Error err = static_cast<PeerCheckSlot*>(arg)->run(store);
  if (err) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

Error PeerCheckSlot::run(X509_STORE_CTX* store) {
  std::vector<std::vector<uint8_t>> chain;
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) chain.push_back(derOf(sk_X509_value(sent, i)));
  } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    chain.push_back(derOf(leaf));
  }
  Error err = check_ ? check_(chain) : errNoServerCertificate;
  std::lock_guard lock(mu_);
  refusal_ = err;
  return err;
}

Error PeerCheckSlot::refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

Result<UniqueSslCtx> newClientCtx(SslMode mode, PeerCheckSlot* slot) {
  ERR_clear_error();
  bool dgram = mode == SslMode::Datagram;
  UniqueSslCtx ctx(SSL_CTX_new(dgram ? DTLS_client_method() : TLS_client_method()));
  if (!ctx) return wrap("create TLS context", sslCallError(SSL_ERROR_SSL, 0));
  int minV = dgram ? DTLS1_2_VERSION : TLS1_2_VERSION;
  int maxV = dgram ? DTLS1_2_VERSION : 0;  // 0: the highest TLS version the library has
  if (SSL_CTX_set_min_proto_version(ctx.get(), minV) != 1 || SSL_CTX_set_max_proto_version(ctx.get(), maxV) != 1)
    return wrap("set protocol versions", sslCallError(SSL_ERROR_SSL, 0));
  // SSL_VERIFY_PEER with our own verification callback: OpenSSL's chain and
  // name checks never run, the pin alone decides. The handshake still proves
  // that the server holds the key of the certificate it sent.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyWithSlot, slot);
  return ctx;
}

Error sslCallError(int sslErr, int savedErrno) {
  std::string text;
  int sysErr = 0;
  // The most recent entry says most about what failed.
  while (unsigned long e = ERR_get_error()) {
    if (ERR_SYSTEM_ERROR(e)) {
      sysErr = ERR_GET_REASON(e);
      text.clear();
      continue;
    }
    const char* r = ERR_reason_error_string(e);
    text = r ? r : "error " + std::to_string(ERR_GET_REASON(e));
    sysErr = 0;
  }
  if (!text.empty()) return Error::New(text);
  if (sysErr) return errnoError(sysErr);
  if (sslErr == SSL_ERROR_SYSCALL) {
    if (savedErrno) return errnoError(savedErrno);
    return Error::New("unexpected EOF");
  }
  if (sslErr == SSL_ERROR_ZERO_RETURN) return Error::New("EOF");
  return Error::New("TLS error " + std::to_string(sslErr));
}

}  // namespace quorlen

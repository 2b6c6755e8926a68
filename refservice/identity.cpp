/*
 * Creates the service's in-memory identity and the OpenSSL server contexts that use it.
 * makeIdentity draws a P-256 key, builds a self-signed certificate with a random serial and the
 * given common name, and keeps the SHA-256 of its DER encoding as the fingerprint. makeDtlsContext
 * and makeTlsContext each make a server context, set version limits, keep Extended Master Secret
 * allowed, and load that certificate and key through useIdentity. Each OpenSSL failure becomes an
 * Error naming the step and the library's queued reason.
 */
#include "refservice/identity.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "refservice/dgram_bio.h"
#include "util/hex.h"

namespace quorlen::refsvc {

// Takes the earliest queued OpenSSL error and clears the rest; with none queued it returns
// "unknown".
std::string takeSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string Identity::fingerprintHex() const { return hexEncode(fingerprint.data(), fingerprint.size()); }

namespace {
Error sslFailure(const char* what) { return Error::New(std::string(what) + ": " + takeSslError()); }
}  // namespace

Result<Identity> makeIdentity(const std::string& commonName) {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  if (!id.key) return sslFailure("generate key");
  id.cert.reset(X509_new());
  X509* c = id.cert.get();
  if (!c) return sslFailure("make certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslFailure("draw serial");
  // Clearing the top bit keeps the 16-byte serial positive once encoded.
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // ok chains the steps: after the first failure no later step runs, and a single generic error is
  // returned.
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr;
  BN_free(bn);
  // The version value 2 stands for X.509 v3.
  ok = ok && X509_set_version(c, 2) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600) != nullptr;
  X509_NAME* name = X509_get_subject_name(c);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1;
  // Issuer equals subject, and the certificate is signed with its own key below, which makes it
  // self-signed.
  ok = ok && X509_set_issuer_name(c, name) == 1;
  ok = ok && X509_set_pubkey(c, id.key.get()) == 1;
  ok = ok && X509_sign(c, id.key.get(), EVP_sha256()) > 0;
  if (!ok) return sslFailure("make certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(c, &der);
  if (n <= 0) return sslFailure("encode certificate");
  SHA256(der, static_cast<size_t>(n), id.fingerprint.data());
  OPENSSL_free(der);
  return id;
}

namespace {
Error useIdentity(SSL_CTX* ctx, const Identity& id) {
  if (SSL_CTX_use_certificate(ctx, id.cert.get()) != 1) return sslFailure("load certificate");
  if (SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) return sslFailure("load key");
  if (SSL_CTX_check_private_key(ctx) != 1) return sslFailure("check key");
  // Clients are not asked for certificates, and no sessions are cached for resumption.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return {};
}
}  // namespace

Result<SslCtxPtr> makeDtlsContext(const Identity& id) {
  SslCtxPtr ctx(SSL_CTX_new(DTLS_server_method()));
  if (!ctx) return sslFailure("make DTLS context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION) != 1)
    return sslFailure("limit DTLS version");
  // Clients insist on Extended Master Secret; never let an option switch it off.
  SSL_CTX_clear_options(ctx.get(), SSL_OP_NO_EXTENDED_MASTER_SECRET);
  // NO_QUERY_MTU stops OpenSSL from asking the socket for a path MTU; COOKIE_EXCHANGE turns on the
  // cookie step that DTLSv1_listen relies on.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_COOKIE_EXCHANGE);
  SSL_CTX_set_cookie_generate_cb(ctx.get(), generateCookie);
  SSL_CTX_set_cookie_verify_cb(ctx.get(), verifyCookie);
  if (Error e = useIdentity(ctx.get(), id)) return e;
  return ctx;
}

Result<SslCtxPtr> makeTlsContext(const Identity& id) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return sslFailure("make TLS context");
  // Only a floor is set, so any newer version the library supports is accepted too.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return sslFailure("limit TLS version");
  SSL_CTX_clear_options(ctx.get(), SSL_OP_NO_EXTENDED_MASTER_SECRET);
  if (Error e = useIdentity(ctx.get(), id)) return e;
  return ctx;
}

}  // namespace quorlen::refsvc

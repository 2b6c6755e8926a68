/*
 * Builds a throwaway self-signed certificate entirely in memory. It generates a P-256 key, fills
 * an X509 with a random serial, validity and a CN subject, and signs it with that key. It then
 * serializes the certificate to DER and hashes the DER into the hex pin. Every OpenSSL failure
 * goes through fail, which aborts, so no caller ever receives a half-built TestCert.
 */
#include "linkpeer/test_cert.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "util/hex.h"

namespace quorlen::linkpeer {
namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "linkpeer: cannot make a test certificate: %s\n", what);
  std::abort();
}
}  // namespace

TestCert makeSelfSignedCert(const std::string& commonName) {
  TestCert t;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("key");
  t.key.reset(key, EVP_PKEY_free);
  X509* x = X509_new();
  if (!x) fail("certificate");
  t.cert.reset(x, X509_free);
  // The version field is zero-based, so 2 means an X.509 v3 certificate.
  X509_set_version(x, 2);
  uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
  // Clearing the top bit keeps the DER INTEGER encoding at 16 octets, with no leading zero byte
  // added for the sign.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x))) fail("serial");
  BN_free(bn);
  // The certificate is valid from one hour before now until one day after, so a small clock skew
  // does not make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer set to the subject is what makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  if (X509_set_pubkey(x, key) != 1 || X509_sign(x, key, EVP_sha256()) <= 0) fail("signature");
  // The first call with no output buffer only measures the length. The second call writes into der
  // and advances p.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) fail("encoding");
  t.der.resize(static_cast<size_t>(n));
  unsigned char* p = t.der.data();
  i2d_X509(x, &p);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(t.der.data(), t.der.size(), digest);
  t.sha256Hex = hexEncode(digest, sizeof digest);
  return t;
}

}  // namespace quorlen::linkpeer

#pragma once
// Self-signed certificates made in memory for test peers.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorlen::linkpeer {

struct TestCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::vector<uint8_t> der;  // the certificate as the peer sends it
  std::string sha256Hex;     // lower-case hexadecimal SHA-256 of der: the pin
};

// A fresh P-256 key and a self-signed certificate for it, valid from an hour
// ago for a day. Aborts the test program if OpenSSL cannot make one.
TestCert makeSelfSignedCert(const std::string& commonName = "linkpeer");

}  // namespace quorlen::linkpeer

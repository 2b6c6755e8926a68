#pragma once
// A socket BIO for TLS over TCP that never raises SIGPIPE: OpenSSL's own
// socket BIO writes with write(2), which kills a process that has not ignored
// the signal as soon as the peer has reset the connection.
#include <openssl/bio.h>

namespace quorlen {

// A BIO on a connected stream socket; the caller keeps ownership of fd.
// Returns null when OpenSSL cannot allocate it.
BIO* newStreamSocketBio(int fd);

}  // namespace quorlen

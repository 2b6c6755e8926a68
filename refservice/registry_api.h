#pragma once
// The registry's HTTP API: server list and suggestion, login, logout, the
// account, prices, checkout, and the local payment page that checkout
// points to.
#include <string>

#include "refservice/http_server.h"
#include "refservice/store.h"

namespace quorlen::refsvc {

// `publicBase` is the registry's own base URL as a browser reaches it
// ("http://127.0.0.1:PORT"); payment links are built on it.
HttpHandler registryHandler(Store& store, std::string publicBase);

}  // namespace quorlen::refsvc

#pragma once
// The control API of one App: the page at "/" and the guarded /api routes.
#include <string>

#include "control/router.h"

namespace quorlen {

struct App;

// The router for `app`, whose Host check uses `listenAddr` (the listener's
// address text, as printed in the page address) and whose token check reads
// app.token at each request. `app` must outlive the router.
Router routes(App& app, std::string listenAddr);

}  // namespace quorlen

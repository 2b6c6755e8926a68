#include "control/endpoints.h"
#include "control/reply.h"

namespace quorlen {

void apiLogin(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiLogout(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiAccount(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiQuote(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiPricing(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiBuy(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

}  // namespace quorlen

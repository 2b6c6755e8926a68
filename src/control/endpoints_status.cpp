#include "control/endpoints.h"
#include "control/reply.h"

namespace quorlen {

void apiState(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiMembers(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiRefresh(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiSettings(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiConnect(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiDisconnect(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

}  // namespace quorlen

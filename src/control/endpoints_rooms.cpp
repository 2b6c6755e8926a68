#include "control/endpoints.h"
#include "control/reply.h"

namespace quorlen {

void apiContribute(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiRoomsList(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiRoomsCreate(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

void apiRoomsAction(App&, const ControlRequest&, ControlResponse& resp) { notImplemented(resp); }

}  // namespace quorlen

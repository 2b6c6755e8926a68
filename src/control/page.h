#pragma once
// The page, held in the program's memory and served at "/" only.
#include "control/http_message.h"

namespace quorlen {

void servePage(const ControlRequest& req, ControlResponse& resp);

}  // namespace quorlen

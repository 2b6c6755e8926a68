#pragma once
// The access guard of the control API: a request is admitted only when it is
// addressed to the exact listener address and carries the control token.
#include <string_view>

#include "control/http_message.h"

namespace quorlen {

// True when the request has exactly one Host header and it equals
// `listenAddr` byte for byte (as has the authority of an absolute-form
// target, if any), and the first "X-Token" header equals `token`. An empty
// `token` admits nothing.
bool guardAdmits(const ControlRequest& req, std::string_view listenAddr, std::string_view token);

// Equality that takes the same time wherever the texts differ (their length is not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

// The guard's refusal: 403 "forbidden".
ControlResponse forbidden();

}  // namespace quorlen

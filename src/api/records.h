#pragma once
// Every record of the service API, for callers that use several groups.
#include "api/account.h"
#include "api/rooms.h"
#include "api/servers.h"
#include "api/session.h"

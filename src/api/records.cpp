// The records are header-only (bindings are templates); this unit makes the
// library a real target and checks that every header stands on its own.
#include "api/account.h"
#include "api/records.h"
#include "api/rooms.h"
#include "api/servers.h"
#include "api/session.h"

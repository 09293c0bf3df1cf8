#pragma once
// The web engine's sandbox, decided once at start, before the application object exists: the
// engine refuses to start its sandbox as root (a container, a kiosk) and would end the whole
// application the first time a web window opens. As root the sandbox is turned off
// (QTWEBENGINE_DISABLE_SANDBOX=1) with one warning line; for any other user it stays as the
// environment says.
#include <sys/types.h>

namespace webenginesandbox {

// Answers whether the sandbox is off because of `effectiveUser` being root.
bool decide(uid_t effectiveUser);
// decide() for the process's effective user.
bool decide();

} // namespace webenginesandbox

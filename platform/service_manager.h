// The service manager that started the program (systemd), told what the service is doing.
#pragma once

#include <string_view>

namespace tarnwick::platform {

// Sends newline-separated KEY=VALUE assignments (sd_notify(3): STATUS=, STOPPING=1, ...).
// False when no service manager listens (no $NOTIFY_SOCKET, or the unit does not take them)
// or the message could not be sent; nothing else happens then.
bool notifyServiceManager(std::string_view assignments);

}  // namespace tarnwick::platform

/*
 * Hands the assignments to sd_notify as a copy, since a string_view need not be null-terminated.
 */
#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace tarnwick::platform {

bool notifyServiceManager(std::string_view assignments) {
  const std::string text(assignments);
  // The 0 keeps $NOTIFY_SOCKET in the environment, so that later calls still find the manager.
  return sd_notify(0, text.c_str()) > 0;
}

}  // namespace tarnwick::platform

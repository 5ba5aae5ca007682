// What the daemon says about itself: one line when it starts and one when it stops, and its
// worker's state for the service manager (systemctl status). The lifecycle says them.
#pragma once

#include <string>
#include <string_view>

#include "santa_log/log_service_worker.h"

namespace tarnwick {

// "TarnwickHelper 0.1.0 started: ..." with the files it reads and writes, the bus name and
// what `admission` says about the clients it may admit.
std::string startLine(std::string_view version, const std::string& admission);
// "TarnwickHelper stopping on SIGTERM: ..." with where the worker stands.
std::string stopLine(std::string_view signalName, const WorkerStatus& status);
// One line (line feeds in names and errors become spaces) for the service manager's status:
// which file at what offset (or that santa.log is missing), the events written since start,
// the last error and when (local time).
std::string statusText(const WorkerStatus& status);

}  // namespace tarnwick

// The daemon's life in one place: start-up, the signals it answers, and shutdown, around one
// context that owns everything the running daemon holds.
#pragma once

#include <string_view>

namespace tarnwick {

// Runs TarnwickHelper until SIGTERM or SIGINT: chooses the system log, takes the instance
// lock (or exits at once, naming its holder), starts the log worker, serves clients on the
// bus and reports the worker's state to the service manager; on the signal logs the stop
// line, stops the worker after the record being written and releases everything in order.
// On SIGHUP the worker looks at log.json's path at once. Returns the process's exit status.
int runDaemon(std::string_view version);

}  // namespace tarnwick

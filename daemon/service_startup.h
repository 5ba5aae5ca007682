// The daemon's service side at start-up: after the worker has started, the delegate,
// the bus listener, and then the main loop for the rest of the process's life.
#pragma once

#include <memory>

#include "platform/admission_check.h"
#include "platform/log_control.h"

namespace tarnwick {

// The admission check this build of the daemon applies to clients.
std::unique_ptr<platform::AdmissionCheck> makeClientAdmissionCheck();

// Creates the delegate and the listener (with makeClientAdmissionCheck(), and the log
// control beside the service), resumes the listener and runs the main loop. Returns only
// if the loop ends, with 0.
int serveClients(platform::LogControl& logControl);

}  // namespace tarnwick

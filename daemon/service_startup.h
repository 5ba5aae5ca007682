// The daemon's service side at start-up: after the worker has started, the delegate,
// the bus listener, and then the main loop for the rest of the process's life.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/admission_check.h"
#include "platform/event_loop.h"
#include "platform/log_control.h"

namespace tarnwick {

// The admission check this build of the daemon applies to clients, and what it says of the
// clients it will admit, for the start line.
std::unique_ptr<platform::AdmissionCheck> makeClientAdmissionCheck();
std::string describeClientAdmission();

// Creates the delegate and the listener (with makeClientAdmissionCheck(), and the log
// control beside the service), resumes the listener, hands the loop to beforeRun and runs
// it. Returns when the loop ends, with its status.
int serveClients(platform::LogControl& logControl, const std::function<void(platform::EventLoop&)>& beforeRun);

}  // namespace tarnwick

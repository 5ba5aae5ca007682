/*
 * Builds the bus side in dependency order and runs the main loop on the calling thread. The
 * listener is constructed from the loop, the admission check and the delegate, so these exist
 * first and are kept for the life of the process.
 */
#include "daemon/service_startup.h"

#include <string>

#include "daemon/service_delegate.h"
#include "platform/bus.h"

namespace tarnwick {

namespace {

// Process-lifetime objects: set once here and never released.
ServiceDelegate* delegate = nullptr;
platform::AdmissionCheck* admission = nullptr;
platform::EventLoop* mainLoop = nullptr;
platform::BusListener* listener = nullptr;

}  // namespace

int serveClients(platform::LogControl& logControl, const std::function<void(platform::EventLoop&)>& beforeRun) {
  delegate = new ServiceDelegate();
  admission = makeClientAdmissionCheck().release();
  mainLoop = new platform::EventLoop();
  platform::BusListenerOptions options;
  options.logControl = &logControl;
  listener = new platform::BusListener(*mainLoop, tarnwickServiceProtocol(), *admission, *delegate, options);
  listener->resume();
  // Runs after the listener has resumed but before the loop turns; an empty function is skipped,
  // since calling it would throw std::bad_function_call.
  if (beforeRun) beforeRun(*mainLoop);
  return mainLoop->run();
}

}  // namespace tarnwick

#include "daemon/service_startup.h"

#include <string>

#include "daemon/service_delegate.h"
#include "platform/bus.h"
#include "platform/log_service.h"

namespace tarnwick {

namespace {

// Process-lifetime objects: set once here and never released.
ServiceDelegate* delegate = nullptr;
platform::AdmissionCheck* admission = nullptr;
platform::EventLoop* mainLoop = nullptr;
platform::BusListener* listener = nullptr;

}  // namespace

int serveClients() {
  delegate = new ServiceDelegate();
  admission = makeClientAdmissionCheck().release();
  mainLoop = new platform::EventLoop();
  platform::BusListenerOptions options;
  options.log = [](platform::LogLevel level, const std::string& message) { LogService::log(level, message); };
  listener = new platform::BusListener(*mainLoop, tarnwickServiceProtocol(), *admission, *delegate, options);
  listener->resume();
  mainLoop->run();
  return 0;
}

}  // namespace tarnwick

// The service's interface for tests of the bus listener: its names and rows as the daemon
// defines them, every method served by a test object instead of the service.
#pragma once

#include <string>
#include <vector>

#include "daemon/service_delegate.h"
#include "platform/bus.h"

namespace tarnwick::testing {

// Object is what the test's delegate makes; its call(args, reply) serves every method.
template <class Object>
platform::BusInterface serviceProtocolServedBy() {
  auto iface = tarnwickServiceProtocol();
  for (auto& method : iface.methods) {
    method.handler = [](platform::ExportedObject& object, const std::vector<std::string>& args,
                        platform::BoolReply reply) { dynamic_cast<Object&>(object).call(args, reply); };
  }
  return iface;
}

}  // namespace tarnwick::testing

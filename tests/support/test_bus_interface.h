// A bus interface of the tests' own for the listener's tests, apart from the service's: its
// names, a bus policy like the one installed for the service, and two methods with the
// service's shapes, SaveFileAccessPolicy(s policy) -> (b result) and
// IsSantaProfileInstalled() -> (b result), both served by the test's object, and one the
// listener refuses to serve, Count(i n) -> (b result).
#pragma once

#include <systemd/sd-bus.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bus.h"
#include "tests/support/bus_client.h"

namespace tarnwick::testing {

inline constexpr const char* testBusName = "org.example.TarnwickBusTest";
inline constexpr const char* testObjectPath = "/org/example/TarnwickBusTest";
inline constexpr const char* testInterfaceName = "org.example.TarnwickBusTest.Protocol";

// A client whose calls go to the test interface.
class TestBusClient : public BusClient {
 public:
  explicit TestBusClient(const std::string& address)
      : BusClient(address, {testBusName, testObjectPath, testInterfaceName}) {}
};

// Object is what the test's delegate makes; its call(args, reply) serves every method.
template <class Object>
void callTestObject(platform::ExportedObject& object, const std::vector<std::string>& args,
                    const platform::BoolReply& reply) {
  dynamic_cast<Object&>(object).call(args, reply);
}

template <class Object>
inline const sd_bus_vtable testProtocol[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("SaveFileAccessPolicy", SD_BUS_ARGS("s", policy), SD_BUS_RESULT("b", result),
                            platform::BusListener::serve<callTestObject<Object>>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("IsSantaProfileInstalled", SD_BUS_NO_ARGS, SD_BUS_RESULT("b", result),
                            platform::BusListener::serve<callTestObject<Object>>, SD_BUS_VTABLE_UNPRIVILEGED),
    // A row the listener cannot serve as written: its argument is not a string.
    SD_BUS_METHOD_WITH_ARGS("Count", SD_BUS_ARGS("i", n), SD_BUS_RESULT("b", result),
                            platform::BusListener::serve<callTestObject<Object>>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

template <class Object>
platform::BusInterface testInterfaceServedBy() {
  return {testBusName, testObjectPath, testInterfaceName, testProtocol<Object>};
}

// Writes <directory>/test-bus.conf and returns its path: root alone may own the test name,
// anyone may call its interface, introspect it and ping it, and no call may carry a file
// descriptor (as the service's policy has it).
inline std::string writeTestBusPolicy(const std::string& directory) {
  const std::string path = directory + "/test-bus.conf";
  std::ofstream out(path);
  out << R"(<?xml version="1.0"?>
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow own=")"
      << testBusName << R"("/>
  </policy>
  <policy context="default">
    <allow send_destination=")"
      << testBusName << R"(" send_interface=")" << testInterfaceName << R"(" max_fds="0"/>
    <allow send_destination=")"
      << testBusName << R"(" send_interface="org.freedesktop.DBus.Introspectable" max_fds="0"/>
    <allow send_destination=")"
      << testBusName << R"(" send_interface="org.freedesktop.DBus.Peer" max_fds="0"/>
  </policy>
</busconfig>
)";
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace tarnwick::testing

// Decides whether a bus client may use the service.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"

namespace tarnwick::platform {

// What the bus tells about a client connection.
struct ClientCredentials {
  std::string busName;  // unique name, never reused by the bus
  std::optional<pid_t> pid;
  std::optional<uid_t> uid;
  std::vector<gid_t> groups;  // supplementary and primary groups at connect time
  // The bus's handle on the process that connected (ProcessFD, a pidfd), where the bus gives
  // one (dbus-daemon 1.16, dbus-broker 37; not dbus-daemon 1.14). Unlike the process ID it
  // names that process alone, also once it has exited and its ID is reused.
  std::shared_ptr<const FileDescriptor> process;
};

class AdmissionCheck {
 public:
  virtual ~AdmissionCheck() = default;
  // True when the client may be served. Logs its own refusals. Throws when no verdict
  // can be reached now (the system is out of descriptors or memory, an I/O error): the
  // caller asks again later and refuses nobody for it.
  virtual bool admit(const ClientCredentials& client) = 0;
};

}  // namespace tarnwick::platform

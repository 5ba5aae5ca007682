// A private D-Bus system-like bus for tests, and running real bus clients against it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::testing {

// dbus-daemon with the system bus's default policy (deny owning names and method
// calls unless a policy file allows them) plus the given policy files. Listens on
// <directory>/system_bus_socket; the directory is made reachable to every user.
class PrivateBus {
 public:
  PrivateBus(std::string directory, std::vector<std::string> policyFiles);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  void start();  // throws std::runtime_error when the bus does not come up
  void stop();

  const std::string& socketPath() const noexcept { return socket_; }
  std::string address() const { return "unix:path=" + socket_; }
  // Whether a connection owns `name` now (NameHasOwner, asked with busctl).
  bool hasOwner(const std::string& name) const;

 private:
  std::string directory_;
  std::string config_;
  std::string socket_;
  pid_t pid_ = -1;
};

// The bus policy the package installs: root may own the service's name, anyone may call it.
std::string packagedBusPolicy();

struct ToolResult {
  int exitCode = -1;   // -1 when killed by a signal
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (searched in PATH) to its end.
ToolResult runTool(const std::vector<std::string>& argv);

// A tool running in the background; killed and reaped on destruction.
class BackgroundTool {
 public:
  explicit BackgroundTool(const std::vector<std::string>& argv);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Waits for the end and returns what the tool printed.
  ToolResult wait();
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
};

// The resident set size of a process in KiB, or -1.
long residentKiB(pid_t pid);

}  // namespace tarnwick::testing

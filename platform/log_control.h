// org.freedesktop.LogControl1 over the system log: `systemctl service-log-level` and
// `service-log-target` read and change the daemon's log level and target while it runs.
// Root only: anyone else is refused, whatever the bus policy lets through.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log_sink.h"

struct sd_bus;
struct sd_bus_slot;

namespace tarnwick::platform {

inline constexpr const char* logControlPath = "/org/freedesktop/LogControl1";
inline constexpr const char* logControlInterface = "org.freedesktop.LogControl1";

// The three properties of the interface, in syslog's words. Levels: "debug" emits every
// line, "info" all but debug lines, "notice", "warning" and "err" error lines only;
// error lines are always emitted, so "crit", "alert" and "emerg" are refused. Targets:
// "journal", "console" (standard error) and "auto" (the journal when one runs).
class LogControl {
 public:
  LogControl(SystemLogSink& sink, std::string syslogIdentifier);

  std::string level() const;
  // Throws std::invalid_argument, whose text says what is accepted.
  void setLevel(std::string_view name);
  std::string target() const;
  // Throws std::invalid_argument.
  void setTarget(std::string_view name);
  const std::string& syslogIdentifier() const noexcept { return identifier_; }

 private:
  SystemLogSink& sink_;
  const std::string identifier_;
  mutable std::mutex mutex_;
  std::string level_;  // as last set: "notice", "warning" and "err" set the same threshold
};

// A LogControl as one bus connection serves it.
struct LogControlExport {
  LogControl* control = nullptr;
  // Whether a sender (its unique name) is root; false when that cannot be told.
  std::function<bool(const char* sender)> senderIsRoot;
};

// Asks the bus daemon, on `bus` and waiting up to 5 s, whether the sender's user is root.
// For a connection of its own: the calls to the service's connection may queue before it.
bool senderIsRootPerBusDaemon(sd_bus* bus, const char* sender);

// Serves the control on `bus` at logControlPath until the slot is released. Each read and
// write first asks senderIsRoot; others get org.freedesktop.DBus.Error.AccessDenied.
// Changes are logged at info level with the sender. `exported` must outlive the slot.
// Returns a negative errno on failure.
int exportLogControl(sd_bus* bus, const LogControlExport& exported, sd_bus_slot** slot);

}  // namespace tarnwick::platform

// LogService, the diagnostics facade: every diagnostic line of the program goes through here,
// to the sink that its start-up chose. (LogServiceWorker, despite its name, is something else:
// the daemon's follower of Santa's log.)
#pragma once

#include <string_view>

namespace tarnwick {

namespace platform {
class LogSink;
enum class LogLevel;
}  // namespace platform

class LogService {
 public:
  static void debug(std::string_view message);
  static void info(std::string_view message);
  static void error(std::string_view message);
  static void log(platform::LogLevel level, std::string_view message);

  // Whether a record of the level would be emitted now. A caller whose message costs
  // something to compose (one per event) asks first.
  static bool isEnabled(platform::LogLevel level);

  // Chooses the shared logger: the program's start-up installs the system log, tests an
  // in-memory sink. The sink must outlive every later call; nullptr returns to the
  // default, standard error with a priority prefix on each line.
  static void setSink(platform::LogSink* sink);

  LogService() = delete;
};

}  // namespace tarnwick

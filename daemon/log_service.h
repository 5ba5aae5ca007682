// The daemon's diagnostic log facade: every diagnostic line goes through here.
#pragma once

#include <string_view>

namespace tarnwick {

namespace platform {
class LogSink;
}

class LogService {
 public:
  static constexpr std::string_view subsystem = "com.brenmoor.TarnwickHelper";
  static constexpr std::string_view category = "code";

  static void debug(std::string_view message);
  static void error(std::string_view message);

  // Replaces the shared logger (tests install an in-memory sink). The sink must
  // outlive every later call; nullptr returns to the system logger.
  static void setSinkForTesting(platform::LogSink* sink);

  LogService() = delete;
};

}  // namespace tarnwick

// LogService, the diagnostics facade: every diagnostic line of the program goes through here,
// to the sink that its start-up chose. (LogServiceWorker, despite its name, is something else:
// the daemon's follower of Santa's log.)
#pragma once

#include <string_view>

#include "platform/log_sink.h"

namespace tarnwick {

class LogService {
 public:
  // `where` is the caller's place, which the journal keeps as CODE_FILE, CODE_LINE and
  // CODE_FUNC; left to its default, it names the line that logs.
  using Where = platform::LogPlace;
  static void debug(std::string_view message, Where where = Where::current());
  static void info(std::string_view message, Where where = Where::current());
  static void error(std::string_view message, Where where = Where::current());
  static void log(platform::LogLevel level, std::string_view message, Where where = Where::current());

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

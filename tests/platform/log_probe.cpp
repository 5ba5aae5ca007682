// Logs its first argument at debug level and its second at error level through LogService.
#include "daemon/system_log.h"
#include "platform/log_service.h"
#include "platform/log_sink.h"

int main(int argc, char** argv) {
  // The daemon's own choice of sink, as its start-up makes it.
  tarnwick::LogService::setSink(
      tarnwick::platform::makeSystemLogSink(tarnwick::logSubsystem, tarnwick::logCategory).release());
  if (argc > 1) tarnwick::LogService::debug(argv[1]);
  if (argc > 2) tarnwick::LogService::error(argv[2]);
  return 0;
}

// Logs its first argument at debug level and its second at error level through LogService.
#include "daemon/log_service.h"

int main(int argc, char** argv) {
  if (argc > 1) tarnwick::LogService::debug(argv[1]);
  if (argc > 2) tarnwick::LogService::error(argv[2]);
  return 0;
}

// TarnwickHelper: follows Santa's log into the access log, and serves clients on the
// system bus, for the life of the process.
#include <malloc.h>

#include <csignal>

#include "daemon/product_paths.h"
#include "daemon/service_startup.h"
#include "daemon/system_log.h"
#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "santa_log/log_service_worker.h"

// Process-lifetime objects: set once at start-up, never replaced or released.
tarnwick::LogServiceWorker* worker = nullptr;

int main() {
  // A full disk, a file-size limit or a vanished log reader must fail the one write
  // (and be logged and retried), not end the daemon.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // Clients' calls can carry up to 32 MiB each: blocks from 1 MiB up get mappings of
  // their own, handed back when freed, instead of staying in the heap after a flood.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Diagnostics go to the journal, or to standard error when no journal runs.
  tarnwick::LogService::setSink(
      tarnwick::platform::makeSystemLogSink(tarnwick::logSubsystem, tarnwick::logCategory).release());

  tarnwick::LogServiceWorkerSettings paths;
  paths.santaLogPath = tarnwick::santaLogPath;
  paths.outputPath = tarnwick::accessLogPath;
  worker = new tarnwick::LogServiceWorker(paths);
  worker->start();

  // Then the delegate and the listener; the main thread runs the bus's loop from here on.
  return tarnwick::serveClients();
}

// TarnwickHelper: follows Santa's log into the access log for the life of the process.
#include <unistd.h>

#include "santa_log/log_service_worker.h"

// Process-lifetime objects: set once at start-up, never replaced or released.
tarnwick::LogServiceWorker* worker = nullptr;

int main() {
  worker = new tarnwick::LogServiceWorker();
  worker->start();

  // The main thread stays here for as long as the process lives; signals end it.
  for (;;) ::pause();
  return 0;
}

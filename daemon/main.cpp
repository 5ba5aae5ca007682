// TarnwickHelper: follows Santa's log into the access log, and serves clients on the
// system bus, for the life of the process.
#include "daemon/client_admission_check.h"
#include "daemon/code_requirement.h"
#include "daemon/service_startup.h"
#include "santa_log/log_service_worker.h"

// Process-lifetime objects: set once at start-up, never replaced or released.
tarnwick::LogServiceWorker* worker = nullptr;
// What a client's code signature must satisfy to be served (docs/code-signing.md).
const std::string_view codeSigningRequirement = tarnwick::clientCodeSigningRequirement;

int main() {
  worker = new tarnwick::LogServiceWorker();
  worker->start();

  // Then the delegate and the listener; the main thread runs the bus's loop from here on.
  return tarnwick::serveClients();
}

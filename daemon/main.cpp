// TarnwickHelper: follows Santa's log into the access log, and serves clients on the
// system bus, for the life of the process.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/product.h"
#include "daemon/self_report.h"
#include "daemon/service_startup.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/log_control.h"
#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "santa_log/log_service_worker.h"

// Process-lifetime objects: set once at start-up, never replaced or released.
tarnwick::platform::InstanceLock* instanceLock = nullptr;
tarnwick::LogServiceWorker* worker = nullptr;

namespace {

namespace product = tarnwick::product;

const std::string dataDirectory(product::dataDirectory);
const std::string lockPath(product::instanceLockPath);

constexpr std::string_view usage = "Usage: TarnwickHelper [--help | --version]\n";
const std::string help =
    "\n"
    "Follows Santa's file-access events from " +
    std::string(product::santaLogPath) + " into\n" + std::string(product::accessLogPath) + " and serves " +
    std::string(product::busName) +
    " on the\n"
    "system bus. It is started by systemd (tarnwick-helper.service) and runs once per\n"
    "machine: a second instance exits at once. Without arguments it runs as the daemon.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "See TarnwickHelper(8).\n";

bool print(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

// systemd names the journal stream it gave the service in JOURNAL_STREAM ("device:inode").
bool standardErrorIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

// A start refused: under systemd it goes to the journal like every other line; anyone who
// started the program by hand reads it on standard error.
int refuse(const std::string& message) {
  if (standardErrorIsTheJournal()) {
    tarnwick::LogService::error(message);
  } else {
    print(stderr, "TarnwickHelper: " + message + "\n");
  }
  return 1;
}

// Takes the lock, or says who holds it. Touches nothing else of the daemon's.
int lockInstance() {
  try {
    tarnwick::platform::createDirectories(dataDirectory);
    std::optional<tarnwick::platform::InstanceLock> lock = tarnwick::platform::InstanceLock::acquire(lockPath);
    if (lock) {
      instanceLock = new tarnwick::platform::InstanceLock(std::move(*lock));
      return 0;
    }
  } catch (const std::exception& e) {
    return refuse(std::string("Error taking the instance lock: ") + e.what());
  }
  const std::optional<pid_t> holder = tarnwick::platform::InstanceLock::holder(lockPath);
  return refuse("another instance is running (" +
                (holder ? "process " + std::to_string(*holder) : std::string("its process id is not known yet")) +
                " holds " + lockPath + "); exiting");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--help") return print(stdout, std::string(usage) + help) ? 0 : 1;
    if (argc == 2 && argument == "--version") return print(stdout, "TarnwickHelper " TARNWICK_VERSION "\n") ? 0 : 1;
    print(stderr, "TarnwickHelper: unexpected argument '" + std::string(argc == 2 ? argument : argv[2]) + "'\n" +
                      std::string(usage));
    return 2;
  }

  // A full disk, a file-size limit or a vanished log reader must fail the one write
  // (and be logged and retried), not end the daemon.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // Clients' calls can carry up to 32 MiB each: blocks from 1 MiB up get mappings of
  // their own, handed back when freed, instead of staying in the heap after a flood.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Diagnostics go to the journal, or to standard error when no journal runs; root may
  // change the level and target over the bus (org.freedesktop.LogControl1).
  auto* systemLog =
      tarnwick::platform::makeSystemLogSink(
          product::logIdentifier, {{std::string(product::logSubsystemField), std::string(product::logSubsystem)},
                                   {std::string(product::logCategoryField), std::string(product::logCategory)}})
          .release();
  tarnwick::LogService::setSink(systemLog);
  auto* logControl = new tarnwick::platform::LogControl(*systemLog, std::string(product::logIdentifier));

  if (const int status = lockInstance(); status != 0) return status;

  // Before any thread starts: SIGTERM and SIGINT are for the main loop, which stops cleanly.
  tarnwick::blockStopSignals();
  tarnwick::LogService::info(tarnwick::startLine(TARNWICK_VERSION, tarnwick::describeClientAdmission()));

  tarnwick::LogServiceWorkerSettings paths;
  paths.santaLogPath = product::santaLogPath;
  paths.outputPath = product::accessLogPath;
  worker = new tarnwick::LogServiceWorker(paths);
  worker->start();

  // Then the delegate and the listener; the main thread runs the bus's loop from here on,
  // reporting the worker's state to systemd until a stop signal ends it.
  return tarnwick::serveClients(*logControl,
                                [](tarnwick::platform::EventLoop& loop) { tarnwick::superviseWorker(loop, *worker); });
}

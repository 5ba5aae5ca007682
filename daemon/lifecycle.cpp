#include "daemon/lifecycle.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "daemon/admission_choice.h"
#include "daemon/product.h"
#include "daemon/self_report.h"
#include "daemon/service_delegate.h"
#include "platform/bus.h"
#include "platform/event_loop.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/log_control.h"
#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "platform/service_manager.h"
#include "santa_log/log_service_worker.h"

namespace tarnwick {

namespace {

constexpr std::chrono::seconds statusPeriod(2);

struct Signal {
  int number;
  const char* name;
};
// The signals the main loop answers. They are blocked before any thread starts, so that the
// loop alone takes them.
constexpr Signal stopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
// logrotate's postrotate (systemctl reload): log.json was just renamed. Its default action
// would end the daemon, so it stays blocked even when the loop cannot watch it.
constexpr int lookSignal = SIGHUP;

void setStopSignals(int how) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const Signal& s : stopSignals) sigaddset(&signals, s.number);
  if (how == SIG_BLOCK) sigaddset(&signals, lookSignal);
  pthread_sigmask(how, &signals, nullptr);
}

// systemd names the journal stream it gave the service in JOURNAL_STREAM ("device:inode").
bool standardErrorIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st = {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

// A start refused: under systemd it goes to the journal like every other line; anyone who
// started the program by hand reads it on standard error.
int refuse(const std::string& message) {
  if (standardErrorIsTheJournal()) {
    LogService::error(message);
  } else {
    const std::string line = "TarnwickHelper: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return 1;
}

// Everything the running daemon holds. Members are released in the reverse order of their
// declaration: the bus side (its calls in progress finish first), then the worker, then the
// lock, so that no second instance starts while this one still writes; the log sink last.
struct Context {
  std::unique_ptr<platform::SystemLogSink> systemLog;
  std::unique_ptr<platform::LogControl> logControl;
  std::optional<platform::InstanceLock> instanceLock;
  std::unique_ptr<LogServiceWorker> worker;
  std::unique_ptr<platform::EventLoop> loop;
  std::unique_ptr<platform::AdmissionCheck> admission;
  std::unique_ptr<ServiceDelegate> delegate;
  std::unique_ptr<platform::BusListener> listener;
  std::unique_ptr<platform::EventLoop::Timer> statusTimer;
  std::string lastStatus;
  bool stopping = false;

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    statusTimer.reset();
    listener.reset();
    // Back to standard error before the sink goes.
    if (systemLog) LogService::setSink(nullptr);
  }
};

// Diagnostics go to the journal, or to standard error when no journal runs; root may change
// the level and target over the bus (org.freedesktop.LogControl1).
void chooseSystemLog(Context& context) {
  context.systemLog = platform::makeSystemLogSink(
      product::logIdentifier, {{std::string(product::logSubsystemField), std::string(product::logSubsystem)},
                               {std::string(product::logCategoryField), std::string(product::logCategory)}});
  LogService::setSink(context.systemLog.get());
  context.logControl = std::make_unique<platform::LogControl>(*context.systemLog, std::string(product::logIdentifier));
}

// Takes the lock, or says who holds it. Touches nothing else of the daemon's.
int lockInstance(Context& context) {
  const std::string lockPath(product::instanceLockPath);
  try {
    platform::createDirectories(std::string(product::dataDirectory));
    context.instanceLock = platform::InstanceLock::acquire(lockPath);
    if (context.instanceLock) return 0;
  } catch (const std::exception& e) {
    return refuse(std::string("Error taking the instance lock: ") + e.what());
  }
  const std::optional<pid_t> holder = platform::InstanceLock::holder(lockPath);
  return refuse("another instance is running (" +
                (holder ? "process " + std::to_string(*holder) : std::string("its process id is not known yet")) +
                " holds " + lockPath + "); exiting");
}

void startWorker(Context& context) {
  LogServiceWorkerSettings settings;
  settings.santaLogPath = product::santaLogPath;
  settings.outputPath = product::accessLogPath;
  context.worker = std::make_unique<LogServiceWorker>(settings);
  context.worker->start();
}

// The delegate and the listener; the listener starts connecting once the loop runs.
void serveClients(Context& context) {
  context.loop = std::make_unique<platform::EventLoop>();
  context.admission = makeClientAdmissionCheck();
  context.delegate = std::make_unique<ServiceDelegate>();
  platform::BusListenerOptions options;
  options.logControl = context.logControl.get();
  context.listener = std::make_unique<platform::BusListener>(*context.loop, tarnwickServiceProtocol(),
                                                             *context.admission, *context.delegate, options);
  context.listener->resume();
}

// Tells the service manager the worker's state every statusPeriod while it changes.
void reportStatus(Context& context) {
  const std::string text = "STATUS=" + statusText(context.worker->status());
  if (text != context.lastStatus && platform::notifyServiceManager(text)) context.lastStatus = text;
  context.statusTimer = context.loop->after(statusPeriod, [&context] { reportStatus(context); });
}

// The record being written is finished; a backlog is left for the next start.
void stop(Context& context, const char* signalName) {
  if (context.stopping) return;
  context.stopping = true;
  context.statusTimer.reset();
  LogService::info(stopLine(signalName, context.worker->status()));
  platform::notifyServiceManager("STOPPING=1\nSTATUS=Stopping");
  context.worker->stop();
  context.loop->quit(0);
}

void watchSignals(Context& context) {
  try {
    for (const Signal& s : stopSignals) {
      context.loop->onSignal(s.number, [&context, name = s.name] { stop(context, name); });
    }
  } catch (const std::exception& e) {
    // Stopped without a word then, but stopped.
    LogService::error(std::string("Error watching for SIGTERM and SIGINT: ") + e.what());
    setStopSignals(SIG_UNBLOCK);
  }
  try {
    context.loop->onSignal(lookSignal, [&context] {
      LogService::debug("SIGHUP: looking at the access log's path now");
      context.worker->lookAtAccessLogNow();
    });
  } catch (const std::exception& e) {
    // The worker still looks once a second.
    LogService::error(std::string("Error watching for SIGHUP: ") + e.what());
  }
}

}  // namespace

int runDaemon(std::string_view version) {
  // A full disk, a file-size limit or a vanished log reader must fail the one write (and be
  // logged and retried), not end the daemon.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // Clients' calls can carry up to 32 MiB each: blocks from 1 MiB up get mappings of their
  // own, handed back when freed, instead of staying in the heap after a flood.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  Context context;
  try {
    chooseSystemLog(context);
    if (const int status = lockInstance(context); status != 0) return status;
    setStopSignals(SIG_BLOCK);
    LogService::info(startLine(version, describeClientAdmission()));
    // Said once, so that the error line of every profile check on Linux is no surprise.
    if (::access(std::string(product::profilesCommand).c_str(), X_OK) != 0) {
      LogService::info("No " + std::string(product::profilesCommand) +
                       " on this machine: every profile check will answer false and log "
                       "\"Error: commandExecutionFailed\"");
    }
    startWorker(context);
    serveClients(context);
    watchSignals(context);
    reportStatus(context);
  } catch (const std::exception& e) {
    LogService::error(std::string("Error starting: ") + e.what());
    return 1;
  }
  return context.loop->run();
}

}  // namespace tarnwick

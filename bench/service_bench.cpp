// Cost of a request through the bus: the listener with the real delegate and service on
// a private dbus-daemon, called by clients in this process. Prints the resident size of
// the process after the runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service_delegate.h"
#include "platform/bus.h"
#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "tests/support/bus_client.h"
#include "tests/support/private_bus.h"
#include "tests/support/sandbox.h"

namespace {

using namespace tarnwick;

class AdmitAll : public platform::AdmissionCheck {
 public:
  bool admit(const platform::ClientCredentials&) override { return true; }
};

// The service's lines are not what is measured.
class NullSink : public platform::LogSink {
 public:
  bool isEnabled(platform::LogLevel) const override { return false; }
  void emit(platform::LogLevel, std::string_view, const platform::LogPlace&) override {}
};

// Members are set up in dependency order: the bus needs the directory, and the listener needs the
// bus address, the loop, the admission check and the delegate. The loop runs on a thread of its
// own, so the benchmark thread can block on answers while requests are served.
struct Service {
  Service() : bus(tmp.path(), {testing::packagedBusPolicy()}) {
    LogService::setSink(&sink);
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(tmp / "profiles") << "#!/bin/sh\necho com.google.santa\n";
    ::chmod((tmp / "profiles").c_str(), 0755);
    bus.start();
    delegate = std::make_unique<ServiceDelegate>(
        TarnwickService::Environment{tmp / "prefs/Tarnwick/FileAccessPolicy.plist", tmp / "profiles", nullptr});
    platform::BusListenerOptions options;
    options.address = bus.address();
    listener = std::make_unique<platform::BusListener>(loop, tarnwickServiceProtocol(), admission, *delegate, options);
    // Posted rather than called, so that the listener resumes on the thread that runs the loop.
    loop.post([this] { listener->resume(); });
    thread = std::thread([this] { loop.run(); });
    // Connecting happens on the other thread; busctl status exits with 0 once the bus name has an
    // owner.
    testing::eventually([&] {
      return testing::runTool({"busctl", "--address=" + bus.address(), "status", std::string(product::busName)})
                 .exitCode == 0;
    });
  }
  // The thread is joined before the listener goes, so the loop no longer runs while it is
  // destroyed. The sink is detached last, while the member it points to still exists.
  ~Service() {
    loop.quit();
    thread.join();
    listener.reset();
    LogService::setSink(nullptr);
  }

  testing::TempDir tmp{"tarnwick-bench-service"};
  testing::PrivateBus bus;
  NullSink sink;
  AdmitAll admission;
  std::unique_ptr<ServiceDelegate> delegate;
  platform::EventLoop loop;
  std::unique_ptr<platform::BusListener> listener;
  std::thread thread;
};

// Built by the first benchmark that asks for it and shared by the later ones, so a run that only
// lists the benchmarks starts no bus.
std::unique_ptr<Service> running;

Service& service() {
  if (!running) running = std::make_unique<Service>();
  return *running;
}

// One connection, `range(0)` saves of a 4 KiB policy in flight at once.
void BM_SaveRoundTrips(benchmark::State& state) {
  // Connecting, and building the service if needed, stays outside the timed loop.
  testing::BusClient client(service().bus.address());
  const std::string policy(4096, 'p');
  const auto batch = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) client.sendSave(policy);
    if (!client.waitForAnswers()) state.SkipWithError("unanswered");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
// Wall time, because the work is done in the loop's thread and the bus daemon, which the CPU time
// of the benchmark thread leaves out.
BENCHMARK(BM_SaveRoundTrips)->Arg(1)->Arg(32)->UseRealTime();

// `range(0)` connections, each with 8 saves in flight: served side by side.
void BM_SaveManyConnections(benchmark::State& state) {
  const std::string policy(4096, 'p');
  std::vector<std::unique_ptr<testing::BusClient>> clients;
  for (int64_t c = 0; c < state.range(0); ++c) {
    clients.push_back(std::make_unique<testing::BusClient>(service().bus.address()));
  }
  for (auto _ : state) {
    // Every connection sends before any is waited for: with 64 connections, 64 * 8 = 512 saves are
    // outstanding per iteration.
    for (auto& c : clients) {
      for (int i = 0; i < 8; ++i) c->sendSave(policy);
    }
    for (auto& c : clients) {
      if (!c->waitForAnswers()) state.SkipWithError("unanswered");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 8);
}
BENCHMARK(BM_SaveManyConnections)->Arg(8)->Arg(64)->UseRealTime();

// One profiles check: a process start per request.
void BM_IsSantaProfileInstalled(benchmark::State& state) {
  testing::BusClient client(service().bus.address());
  for (auto _ : state) {
    client.sendIsSantaProfileInstalled();
    if (!client.waitForAnswers()) state.SkipWithError("unanswered");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsSantaProfileInstalled)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Read while the service still exists; the figure includes the benchmark's own memory, as both
  // share the process.
  std::printf("resident size after the runs: %ld KiB\n", testing::residentKiB(::getpid()));
  running.reset();  // stops the private bus
  benchmark::Shutdown();
  return 0;
}

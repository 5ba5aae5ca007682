// The worker's CPU per record, in process, beside the plain loop that appends the same records
// with one write and one flush each. Each iteration appends a burst of distinct file-access
// lines to santa.log and waits until the worker has written all their records and caught up
// with the end of the data; the CPU counted is the worker thread's (the whole process less
// the waiting main thread). The loop runs on the records the
// worker wrote, in the same directory, counted the same way. A profiler (valgrind
// --tool=callgrind) sees the worker's own path without the daemon's sandbox.
//
// The directory is $BENCH_DIR, else $TMPDIR, else /tmp: /dev/shm for tmpfs, where a flush is
// free and the CPU of the work around the two system calls shows. BENCH_BURST sets the lines
// per burst (default 5000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/log_service.h"
#include "platform/log_sink.h"
#include "santa_log/log_service_worker.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// As the installed daemon logs: from info up, which leaves the per-event debug line out.
class InfoSink : public tarnwick::platform::LogSink {
 public:
  bool isEnabled(tarnwick::platform::LogLevel level) const override {
    return level != tarnwick::platform::LogLevel::debug;
  }
  void emit(tarnwick::platform::LogLevel, std::string_view message, const tarnwick::platform::LogPlace&) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
};

std::size_t burstSize() {
  const char* value = std::getenv("BENCH_BURST");
  return value && *value ? std::stoul(value) : 5000;
}

std::string benchDirectory() {
  for (const char* name : {"BENCH_DIR", "TMPDIR"}) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return "/tmp";
}

// The lines of bench/worker_throughput.py: distinct, so the duplicate window keeps them all.
std::string accessLine(std::size_t n) {
  char line[512];
  const int length =
      std::snprintf(line, sizeof line,
                    "[2024-05-06T07:%02zu:%02zu.123Z] I santad: action=FILE_ACCESS|policy_version=rev3|policy_name=Docs"
                    "|path=/Users/analyst/Documents/report-%zu.txt|access_type=OPEN|decision=DENIED|pid=%zu|ppid=1"
                    "|process=cat|processpath=/bin/cat|uid=501|user=analyst|gid=20|group=staff\n",
                    (n / 60) % 60, n % 60, n, 10000 + n);
  return std::string(line, static_cast<std::size_t>(length));
}

std::int64_t cpuNs(clockid_t clock) {
  timespec t = {};
  ::clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// CPU of every thread but the calling one, from the scheduler's exact count.
std::int64_t othersCpuNs() { return cpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpuNs(CLOCK_THREAD_CPUTIME_ID); }

std::int64_t sizeOf(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void append(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot append to " + path);
  }
  ::close(fd);
}

void report(benchmark::State& state, std::int64_t cpuNs, std::size_t records) {
  state.counters["cpu_us_per_record"] = static_cast<double>(cpuNs) / static_cast<double>(records) / 1e3;
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
}

// One worker and its files for the whole run; the loop reuses the records it wrote.
tarnwick::testing::TempDir benchTempDir() {
  ::setenv("TMPDIR", benchDirectory().c_str(), 1);
  return tarnwick::testing::TempDir("tarnwick-worker-bench");
}

struct Setup {
  tarnwick::testing::TempDir dir = benchTempDir();
  std::string santaLog = dir / "santa.log";
  std::string accessLog = dir / "log.json";
  std::size_t linesAppended = 0;
  std::unique_ptr<tarnwick::LogServiceWorker> worker;

  Setup() {
    append(santaLog, "[2024-05-06T07:08:09.123Z] I santad: action=EXEC|decision=ALLOW|path=/bin/cat\n");
    tarnwick::LogServiceWorkerSettings settings;
    settings.santaLogPath = santaLog;
    settings.outputPath = accessLog;
    settings.pollInterval = 20ms;
    worker = std::make_unique<tarnwick::LogServiceWorker>(settings);
    worker->start();
    waitUntilCaughtUp();
  }
  ~Setup() { worker->stop(); }

  void waitUntilCaughtUp() const {
    const std::int64_t end = sizeOf(santaLog);
    while (worker->status().offset != end) std::this_thread::sleep_for(1ms);
    // The end of the data costs a look at both files and a durable save: part of the burst.
    std::this_thread::sleep_for(40ms);
  }
};

Setup& setup() {
  static InfoSink sink;
  tarnwick::LogService::setSink(&sink);
  static Setup s;
  return s;
}

void BM_WorkerBurst(benchmark::State& state) {
  Setup& s = setup();
  const std::size_t burst = burstSize();
  std::int64_t total = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    std::string lines;
    for (std::size_t i = 0; i < burst; ++i) lines += accessLine(s.linesAppended + i);
    const std::uint64_t before = s.worker->status().eventsWritten;
    const std::int64_t cpu0 = othersCpuNs();
    const auto wall0 = std::chrono::steady_clock::now();
    append(s.santaLog, lines);
    while (s.worker->status().eventsWritten < before + burst) std::this_thread::sleep_for(1ms);
    s.waitUntilCaughtUp();
    const auto wall = std::chrono::steady_clock::now() - wall0;
    total += othersCpuNs() - cpu0;
    s.linesAppended += burst;
    records += burst;
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
  }
  report(state, total, records);
}
BENCHMARK(BM_WorkerBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// The physical reference: the worker's last records, one write and one fsync each.
void BM_AppendFlushLoop(benchmark::State& state) {
  Setup& s = setup();
  const std::size_t burst = burstSize();
  if (s.linesAppended == 0) {
    state.SkipWithError("run BM_WorkerBurst first: the loop writes its records");
    return;
  }
  const std::string text = tarnwick::testing::readFile(s.accessLog);
  std::size_t from = text.size() - 1;
  for (std::size_t n = 0; n < burst; ++n) from = text.rfind('\n', from - 1);
  const std::string_view records = std::string_view(text).substr(from + 1);
  const std::string target = s.dir / "loop.json";
  std::int64_t total = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::int64_t cpu0 = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    const auto wall0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < records.size();) {
      const std::size_t length = records.find('\n', at) + 1 - at;
      if (::write(fd, records.data() + at, length) != static_cast<ssize_t>(length) || ::fsync(fd) != 0) {
        state.SkipWithError("write or fsync failed");
        break;
      }
      at += length;
      ++count;
    }
    const auto wall = std::chrono::steady_clock::now() - wall0;
    total += cpuNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
  }
  report(state, total, count);
}
BENCHMARK(BM_AppendFlushLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();

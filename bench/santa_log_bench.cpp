// Goals: parseLogLine and encoding at least 2 million each per second on one core; a
// new entry checked against a full window of 50 well under a microsecond.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "santa_log/entry_json.h"
#include "santa_log/file_access_log_entry.h"
#include "santa_log/parser.h"
#include "santa_log/unicode_text.h"
#include "tests/support/santa_events.h"

namespace {

using tarnwick::FileAccessEvent;
using tarnwick::FileAccessLogEntry;

constexpr std::string_view exampleLine =
    "[2024-05-06T07:08:09.123Z] I santad: action=FILE_ACCESS|policy_version=rev3|policy_name=Docs|"
    "path=/Users/analyst/Documents/report.txt|access_type=OPEN|decision=DENIED|pid=4121|ppid=1|"
    "process=cat|processpath=/bin/cat|uid=501|user=analyst|gid=20|group=staff";

// A santad line of similar length that is not a file-access event.
constexpr std::string_view execLine =
    "[2024-05-06T07:08:09.123Z] I santad: action=EXEC|decision=ALLOW|reason=BINARY|"
    "sha256=4f8a1c0e6a3b7d9e2f5c8b1a4d7e0f3c6b9a2d5e8f1c4b7a0d3e6f9c2b5a8d1e|pid=4121|ppid=1|"
    "uid=501|user=analyst|gid=20|group=staff|mode=L|path=/bin/cat";

void BM_ParseWorkedExample(benchmark::State& state) {
  for (auto _ : state) {
    auto entry = tarnwick::parseLogLine(exampleLine);
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseWorkedExample);

void BM_ParseOtherLine(benchmark::State& state) {
  for (auto _ : state) {
    auto entry = tarnwick::parseLogLine(execLine);
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOtherLine);

// What the worker does before the write: the object and its line feed, in the buffer of the
// record before (its room made once).
void BM_EncodeJsonLine(benchmark::State& state) {
  const FileAccessLogEntry entry = *tarnwick::parseLogLine(exampleLine);
  std::string line;
  for (auto _ : state) {
    line.clear();
    tarnwick::encodeJson(entry, line);
    line += '\n';
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeJsonLine);

void BM_UuidRandom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::platform::Uuid::random());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UuidRandom);

FileAccessEvent event(int i, double timestamp, bool ascii) {
  FileAccessEvent e = tarnwick::testing::parsedEvent();
  e.timestamp = timestamp;
  e.path = (ascii ? "/Users/analyst/Documents/report-" : "/Users/anal\xC3\xBDst/Documents/r\xC3\xA9port-") +
           std::to_string(i) + ".txt";
  if (!ascii) e.user = "anal\xC3\xBDst";
  return e;
}

// The worker's test: is the new entry a duplicate of any of the 50 queued ones?
// Arguments: timestamps spread (0: all 50 inside the 2 s window, 1: one second apart),
// ASCII texts or not, and whether the last queued entry is the new one's duplicate
// (the longest path: 49 misses and one full comparison).
void BM_DuplicateWindow(benchmark::State& state) {
  const bool spread = state.range(0) != 0;
  const bool ascii = state.range(1) != 0;
  const bool lastMatches = state.range(2) != 0;
  std::deque<FileAccessLogEntry> window;
  for (int i = 0; i < 50; ++i) {
    window.emplace_back(event(i, 1000.0 + (spread ? i - 49 : i * 0.01), ascii));
  }
  const FileAccessLogEntry incoming(event(lastMatches ? 49 : 50, 1000.5, ascii));
  for (auto _ : state) {
    const bool duplicate = std::any_of(window.begin(), window.end(),
                                       [&](const FileAccessLogEntry& queued) { return incoming.isDuplicate(queued); });
    benchmark::DoNotOptimize(duplicate);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string(spread ? "spread" : "all-in-window") + (ascii ? ",ascii" : ",non-ascii") +
                 (lastMatches ? ",last-matches" : ",no-match"));
}
BENCHMARK(BM_DuplicateWindow)->Args({0, 1, 0})->Args({0, 1, 1})->Args({1, 1, 0})->Args({0, 0, 0})->Args({0, 0, 1});

void BM_TextEquals(benchmark::State& state) {
  const bool ascii = state.range(0) != 0;
  const std::string a = ascii ? "/Users/analyst/Documents/report.txt" : "/Users/analyst/Documents/r\xC3\xA9port.txt";
  const std::string b = ascii ? "/Users/analyst/Documents/report.tx_" : "/Users/analyst/Documents/re\xCC\x81port.txt";
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::textEquals(a, b));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(ascii ? "ascii, differing" : "non-ascii, equivalent");
}
BENCHMARK(BM_TextEquals)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();

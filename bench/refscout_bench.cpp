// referenceFromAttributes on every hostile where-from value of the test fixtures (built to cost a
// decoder time or memory, up to 64 KiB each) and on a typical one. Reports the time of one call
// and the peak heap it takes ("peak_heap", bytes). Goal: well under the 10 ms and 16 MiB that the
// whole process may take for any value; bench/refscout_hostile.py measures the process.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "refscout/reference.h"

namespace {

std::size_t liveBytes = 0;
std::size_t peakBytes = 0;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void selectFrom(benchmark::State& state, const std::string& bytes) {
  tarnwick::OriginAttributes attributes;
  attributes.whereFroms = bytes;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = liveBytes;
    peakBytes = liveBytes;
    auto reference = tarnwick::referenceFromAttributes(attributes);
    benchmark::DoNotOptimize(reference);
    peak = std::max(peak, peakBytes - before);
  }
  state.counters["peak_heap"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

// Counts heap bytes in use, as the allocator sizes the blocks.
__attribute__((noinline)) void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  liveBytes += malloc_usable_size(block);
  peakBytes = std::max(peakBytes, liveBytes);
  return block;
}

__attribute__((noinline)) void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  liveBytes -= malloc_usable_size(block);
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

int main(int argc, char** argv) {
  const std::filesystem::path dir = REFSCOUT_FIXTURES_DIR;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".hostile" || entry.path().filename() == "long_list.binary") {
      files.push_back(entry.path());
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no fixtures in %s (build the refscout_fixtures target)\n", dir.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    benchmark::RegisterBenchmark(file.stem().c_str(), selectFrom, readFile(file));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Cost of admitting one client: verifying a signed executable read through a
// descriptor (hashing dominates for large files) and evaluating the requirement.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "daemon/code_requirement.h"
#include "platform/code_signature.h"

namespace {

using namespace tarnwick;

struct Fixture {
  std::string dir;
  Fixture() {
    char pattern[] = "/tmp/tarnwick-codesign-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    if (std::system((std::string(TARNWICK_SOURCE_DIR) + "/tests/support/make-test-pki " + dir).c_str()) != 0)
      std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // A signed file of `size` bytes of code; returns its path.
  std::string signedFile(std::size_t size) {
    std::string code(size, '\x5a');
    const std::string path = dir + "/code-" + std::to_string(size);
    std::ofstream(path, std::ios::binary)
        << code
        << platform::makeCodeSignature(code, "com.brenmoor.Tarnwick", {dir + "/leaf.key", dir + "/leaf.pem", ""});
    return path;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifySignedFile(benchmark::State& state) {
  const std::string path = fixture().signedFile(static_cast<std::size_t>(state.range(0)));
  const auto anchors =
      platform::TrustAnchors::load(fixture().dir + "/ca.pem", platform::TrustAnchors::OwnerCheck::none);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(platform::verifyCodeSignature(fd, anchors));
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VerifySignedFile)->Arg(64 << 10)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_LoadAnchors(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        platform::TrustAnchors::load(fixture().dir + "/ca.pem", platform::TrustAnchors::OwnerCheck::none));
}
BENCHMARK(BM_LoadAnchors)->Unit(benchmark::kMicrosecond);

void BM_ParseAndEvaluateRequirement(benchmark::State& state) {
  platform::SignerFacts signer;
  signer.identifier = "com.brenmoor.Tarnwick";
  signer.anchored = true;
  signer.chain = {{{{"CN", "Client"}, {"OU", "K7XW4TPZ3H"}}}, {{{"CN", "Root"}}}};
  for (auto _ : state) {
    const auto requirement = CodeRequirement::parse(clientCodeSigningRequirement);
    benchmark::DoNotOptimize(requirement.evaluate(signer).satisfied);
  }
}
BENCHMARK(BM_ParseAndEvaluateRequirement)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

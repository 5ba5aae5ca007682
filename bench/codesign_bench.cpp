// Cost of admitting one client: verifying a signed executable read through a
// descriptor (hashing dominates for large files), evaluating the requirement, and the
// whole admission check of a running signed process, with the bus's process handle
// (ProcessFD) and with its process ID alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/code_requirement.h"
#include "daemon/product.h"
#include "platform/client_admission.h"
#include "platform/code_signature.h"

namespace {

using namespace tarnwick;

// A temporary directory with the test keys and certificates that make-test-pki writes; the
// benchmarks read ca.pem, leaf.key and leaf.pem from it. A failed setup aborts the process,
// because nothing can be signed without them.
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
    // The signature goes directly after the code it covers. The temporary stream is flushed and
    // closed at the end of this statement, so the file is complete before a caller opens the path.
    std::ofstream(path, std::ios::binary) << code
                                          << platform::makeCodeSignature(code, std::string(product::clientIdentifier),
                                                                         {dir + "/leaf.key", dir + "/leaf.pem", ""});
    return path;
  }
};

// Built at the first call and kept until the process exits, so the keys are made once however
// often the library calls a benchmark function.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifySignedFile(benchmark::State& state) {
  const std::string path = fixture().signedFile(static_cast<std::size_t>(state.range(0)));
  // Loaded before the timed loop, so the result leaves out the cost that BM_LoadAnchors measures.
  const auto anchors =
      platform::TrustAnchors::load(fixture().dir + "/ca.pem", platform::TrustAnchors::OwnerCheck::none);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) benchmark::DoNotOptimize(platform::verifyCodeSignature(fd, anchors));
  ::close(fd);
  // Counts the code bytes only; the appended signature is not part of the reported throughput.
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
  signer.identifier = product::clientIdentifier;
  signer.anchored = true;
  // The leaf comes first and the root last, the order in which evaluateField indexes the chain:
  // here 0 is "Client" and -1 resolves to 1, "Root".
  signer.chain = {{{{"CN", "Client"}, {"OU", std::string(product::clientTeamIdentifier)}}}, {{{"CN", "Root"}}}};
  for (auto _ : state) {
    const auto requirement = CodeRequirement::parse(product::clientCodeSigningRequirement);
    benchmark::DoNotOptimize(requirement.evaluate(signer).satisfied);
  }
}
BENCHMARK(BM_ParseAndEvaluateRequirement)->Unit(benchmark::kMicrosecond);

// Arg 1: the credentials carry a pidfd as ProcessFD; 0: the process ID alone.
void BM_AdmitRunningClient(benchmark::State& state) {
  const std::string program = fixture().dir + "/signed-sleep";
  std::ifstream in("/usr/bin/sleep", std::ios::binary);
  const std::string code{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The stream must be closed before the child runs the file, since Linux refuses to execute a
  // file that is open for writing. Every run rewrites the same path, so the previous child has to
  // be killed and reaped first, as the end of this function does.
  std::ofstream(program, std::ios::binary)
      << code
      << platform::makeCodeSignature(code, std::string(product::clientIdentifier),
                                     {fixture().dir + "/leaf.key", fixture().dir + "/leaf.pem", ""});
  ::chmod(program.c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until execl succeeds, this link names the benchmark's own executable. Waiting for it to change
  // keeps the check from looking at the wrong program.
  const std::string link = "/proc/" + std::to_string(child) + "/exe";
  while (std::filesystem::read_symlink(link) != program) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  platform::ClientCredentials client;
  client.busName = ":1.42";
  client.pid = child;
  // The same group ID is set as the required one in the options below, so group membership does
  // not depend on the machine's accounts.
  client.groups = {::getgid()};
  if (state.range(0) == 1) {
    client.process = std::make_shared<const platform::FileDescriptor>(
        static_cast<int>(::syscall(SYS_pidfd_open, child, 0)), "the ProcessFD of :1.42");
  }
  const auto requirement =
      std::make_shared<CodeRequirement>(CodeRequirement::parse(product::clientCodeSigningRequirement));
  platform::ClientAdmission::Options options;
  options.anchorsPath = fixture().dir + "/ca.pem";
  options.groupId = ::getgid();
  options.anchorOwnerCheck = platform::TrustAnchors::OwnerCheck::none;
  // An empty result accepts the signer and a text refuses it. The requirement owns its tree
  // through a unique_ptr, so the closure holds it by shared_ptr to stay copyable.
  options.requirement = [requirement](const platform::SignerFacts& signer) -> std::optional<std::string> {
    const auto evaluation = requirement->evaluate(signer);
    if (evaluation.satisfied) return std::nullopt;
    return evaluation.explanation();
  };
  platform::ClientAdmission admission(options);
  for (auto _ : state) {
    if (!admission.admit(client)) state.SkipWithError("the client was refused");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_AdmitRunningClient)->ArgName("processfd")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

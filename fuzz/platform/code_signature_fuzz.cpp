// Whole signed files, as the daemon reads them from a descriptor: trailer, CMS,
// code directory and chain. Anything may be refused; nothing may crash or leak.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/code_signature.h"

using namespace tarnwick::platform;

namespace {

// A throw-away root certificate made with the openssl command line.
const TrustAnchors& anchors() {
  static const TrustAnchors loaded = [] {
    char directory[] = "/tmp/tarnwick-fuzz-anchors.XXXXXX";
    if (!::mkdtemp(directory)) std::abort();
    const std::string dir = directory;
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                                "/ca.key -out " + dir +
                                "/ca.pem -days 30 -subj /CN=Fuzz -addext basicConstraints=critical,CA:TRUE 2>/dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    TrustAnchors result = TrustAnchors::load(dir + "/ca.pem", TrustAnchors::OwnerCheck::none);
    std::system(("rm -rf " + dir).c_str());
    return result;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TrustAnchors& trusted = anchors();
  const int fd = ::memfd_create("signed", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  try {
    const VerifiedSignature signature = verifyCodeSignature(fd, trusted);
    if (signature.signer.chain.empty()) std::abort();
  } catch (const std::exception&) {}
  ::close(fd);
  return 0;
}

// Shared pieces of the code-signing tests: files, and a throw-away PKI made with the
// openssl command line (tests/support/make-test-pki).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/code_signature.h"
#include "platform/hex.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::codesign_test {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// An installed client: `bytes` owned by root and `group`, setgid unless told otherwise. Setgid
// takes effect only in a testing::SetgidDir.
inline std::string installClient(const std::string& path, const std::string& bytes, gid_t group, mode_t mode = 02755) {
  // A new file: the old one may be running.
  std::filesystem::remove(path);
  writeFile(path, bytes, 0755);
  EXPECT_EQ(::chown(path.c_str(), 0, group), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The directory of the test PKI, made once per process. Files: <name>.key, <name>.pem
// for ca, inter, leaf, chained, wrongou, noeku, noext, evilca, evil.
inline const std::string& pki() {
  static TempDir directory;
  static const bool made = [] {
    const std::string command = std::string(TARNWICK_SOURCE_DIR) + "/tests/support/make-test-pki " + directory.path();
    if (shell(command) != 0) throw std::runtime_error("make-test-pki failed");
    return true;
  }();
  (void)made;
  return directory.path();
}

// `code` with a signature by the named PKI signer appended.
inline std::string signedBytes(const std::string& code, const std::string& identifier,
                               const std::string& signer = "leaf", const std::string& chain = "") {
  const std::string& dir = pki();
  platform::SigningIdentity identity{dir + "/" + signer + ".key", dir + "/" + signer + ".pem",
                                     chain.empty() ? "" : dir + "/" + chain + ".pem"};
  return code + platform::makeCodeSignature(code, identifier, identity);
}

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return platform::hex(digest, sizeof digest);
}

inline std::string directoryText(const std::string& identifier, std::size_t size, const std::string& hash) {
  return "tarnwick-code-directory-v1\nidentifier=" + identifier + "\nsize=" + std::to_string(size) +
         "\nsha256=" + hash + "\n";
}

// `code` signed with a CMS made by `openssl cms -sign <args>` over `content`.
inline std::string cmsSigned(const std::string& code, const std::string& content, const std::string& args) {
  TempDir work;
  writeFile(work / "cd", content, 0644);
  const std::string command = "cd " + pki() + " && openssl cms -sign -binary -outform DER -in " + (work / "cd") +
                              " -out " + (work / "cms") + " " + args + " 2>/dev/null";
  if (shell(command) != 0) throw std::runtime_error("openssl failed: " + command);
  const std::string cms = readFile(work / "cms");
  return code + cms + platform::makeSignatureTrailer(static_cast<std::uint32_t>(cms.size()));
}

// A read-only descriptor of `path` that closes itself.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tarnwick::codesign_test

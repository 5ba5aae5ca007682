#include "platform/trust_anchors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "platform/code_signature_internal.h"
#include "platform/error.h"

namespace tarnwick::platform {

using namespace signing;

namespace {

bool safeDirectory(const std::string& path, std::string& problem) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    problem = SystemError("stat", path, errno).what();
    return false;
  }
  if (info.st_uid != 0 || ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)) {
    problem = "directory " + path + " can be changed by users other than root";
    return false;
  }
  return true;
}

}  // namespace

TrustAnchors::TrustAnchors(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrustAnchors::TrustAnchors(TrustAnchors&&) noexcept = default;
TrustAnchors& TrustAnchors::operator=(TrustAnchors&&) noexcept = default;
TrustAnchors::~TrustAnchors() = default;
std::size_t TrustAnchors::size() const noexcept { return state_->count; }

TrustAnchors TrustAnchors::load(const std::string& path, OwnerCheck check) {
  if (check == OwnerCheck::rootOwned) {
    if (path.empty() || path[0] != '/') fail("anchor file " + path + " is not an absolute path");
    std::string problem;
    for (auto slash = path.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
      if (!safeDirectory(slash == 0 ? "/" : path.substr(0, slash), problem))
        fail("unsafe anchor file " + path + ": " + problem);
    }
  }
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (check == OwnerCheck::rootOwned ? O_NOFOLLOW : 0));
  if (fd < 0) throw SystemError("open", path, errno);
  std::string pem;
  try {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw SystemError("stat", path, errno);
    if (!S_ISREG(info.st_mode)) fail("anchor file " + path + " is not a regular file");
    if (check == OwnerCheck::rootOwned && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))
      fail("unsafe anchor file " + path + ": it is not owned by root or is writable by others");
    if (info.st_size > static_cast<off_t>(maxSignatureSize)) fail("anchor file " + path + " is too large");
    pem.resize(static_cast<std::size_t>(info.st_size));
    readExactly(fd, pem.data(), pem.size(), 0);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);

  ERR_clear_error();
  auto bio = memoryBio(pem);
  std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) fail("anchor file " + path + " does not hold PEM certificates: " + opensslReason());
  auto state = std::make_unique<State>();
  state->store.reset(X509_STORE_new());
  if (!state->store) fail("out of memory: " + opensslReason());
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (!info->x509 || info->x_pkey || info->crl)
      fail("anchor file " + path + " holds something other than certificates");
    if (X509_STORE_add_cert(state->store.get(), info->x509) != 1) fail("anchor file " + path + ": " + opensslReason());
    ++state->count;
  }
  if (state->count == 0) fail("anchor file " + path + " holds no certificate");
  return TrustAnchors(std::move(state));
}

}  // namespace tarnwick::platform

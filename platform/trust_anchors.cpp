/*
 * Builds an OpenSSL certificate store from a PEM file and refuses the whole file if one entry is
 * not a plain certificate. With rootOwned, the directories above the file are checked first, then
 * the opened file itself, and only then is it read and parsed. The object is made last, so a
 * failure at an earlier step throws and leaves no partly filled store behind.
 */
#include "platform/trust_anchors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "platform/code_signature_internal.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/path.h"
#include "platform/read_at.h"

namespace tarnwick::platform {

using namespace signing;

namespace {

// Why users other than root could change what the directory holds; nothing when they cannot.
std::optional<std::string> whyUnsafe(const std::string& directory) {
  struct stat info = {};
  if (::stat(directory.c_str(), &info) != 0) return SystemError("stat", directory, errno).what();
  // The sticky bit excuses write permission, since it keeps other users from renaming or deleting
  // root's files: a root-owned directory of mode 1777 passes, one of mode 0775 does not.
  if (info.st_uid != 0 || ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0))
    return "directory " + directory + " can be changed by users other than root";
  return std::nullopt;
}

}  // namespace

TrustAnchors::TrustAnchors(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrustAnchors::TrustAnchors(TrustAnchors&&) noexcept = default;
TrustAnchors& TrustAnchors::operator=(TrustAnchors&&) noexcept = default;
TrustAnchors::~TrustAnchors() = default;
// Moving from an object leaves its state_ null, so neither this nor state() may be called on it
// afterwards.
std::size_t TrustAnchors::size() const noexcept { return state_->count; }

TrustAnchors TrustAnchors::load(const std::string& path, OwnerCheck check) {
  if (check == OwnerCheck::rootOwned) {
    if (path.empty() || path[0] != '/') fail("anchor file " + path + " is not an absolute path");
    // For /etc/a/b.pem this checks /etc/a, /etc and /, because whoever can change one ancestor can
    // swap what lies below it.
    for (std::string directory = parentDirectory(path);; directory = parentDirectory(directory)) {
      if (const auto problem = whyUnsafe(directory)) fail("unsafe anchor file " + path + ": " + *problem);
      if (directory == "/") break;
    }
  }
  // The walk covered only the directories written in the path, so a symbolic link as the last
  // component, which could lead elsewhere, is refused.
  const FileDescriptor file =
      FileDescriptor::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | (check == OwnerCheck::rootOwned ? O_NOFOLLOW : 0));
  std::string pem;
  struct stat info = {};
  // Asked of the descriptor, not the path, so the checks hold for the very file that is read.
  if (::fstat(file.get(), &info) != 0) throw SystemError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) fail("anchor file " + path + " is not a regular file");
  if (check == OwnerCheck::rootOwned && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0))
    fail("unsafe anchor file " + path + ": it is not owned by root or is writable by others");
  if (info.st_size > static_cast<off_t>(maxSignatureSize)) fail("anchor file " + path + " is too large");
  pem.resize(static_cast<std::size_t>(info.st_size));
  if (readAt(file.get(), pem.data(), pem.size(), 0, path) < pem.size())
    fail("anchor file " + path + " shrank while it was read");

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
    // A private key can share an entry with its certificate, so finding x509 set is not enough.
    if (!info->x509 || info->x_pkey || info->crl)
      fail("anchor file " + path + " holds something other than certificates");
    if (X509_STORE_add_cert(state->store.get(), info->x509) != 1) fail("anchor file " + path + ": " + opensslReason());
    ++state->count;
  }
  // Text without a PEM block parses to an empty list, not to null, and is caught here.
  if (state->count == 0) fail("anchor file " + path + " holds no certificate");
  return TrustAnchors(std::move(state));
}

}  // namespace tarnwick::platform

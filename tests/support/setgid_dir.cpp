#include "tests/support/setgid_dir.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::testing {

namespace {

bool mountedNosuid(const std::string& path) {
  struct statvfs info {};
  return ::statvfs(path.c_str(), &info) != 0 || (info.f_flag & ST_NOSUID) != 0;
}

std::string systemReason(const std::string& operation) { return operation + ": " + std::strerror(errno); }

// Enters a mount namespace of this process's own, once; empty on success, else why not.
// Threads started later share it, and so do the children of the calling thread.
const std::string& privateMountNamespace() {
  static const std::string failure = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return systemReason("unshare(CLONE_NEWNS)");
    // Mounts made here must not propagate back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return systemReason("mount --make-rprivate /");
    return {};
  }();
  return failure;
}

}  // namespace

SetgidDir::SetgidDir(std::string_view prefix) : dir_(prefix) {
  if (::geteuid() != 0) {
    unavailable_ = "needs root to install setgid clients and to mount a file system for them";
    return;
  }
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
    unavailable_ = "this process runs with no_new_privs: exec ignores the setgid bit";
    return;
  }
  std::string why = privateMountNamespace();
  if (why.empty()) {
    if (::mount("tarnwick-setgid", dir_.path().c_str(), "tmpfs", MS_NODEV, "mode=0755") == 0) {
      mounted_ = true;
      return;
    }
    why = systemReason("mount -t tmpfs " + dir_.path());
  }
  if (mountedNosuid(dir_.path()))
    unavailable_ = dir_.path() + " is mounted nosuid and no tmpfs could be mounted on it (" + why + ")";
}

SetgidDir::~SetgidDir() {
  // The directory is removed by dir_ once its tmpfs is gone.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace tarnwick::testing

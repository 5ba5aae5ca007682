// A temporary directory where a program installed setgid gains its group when it runs,
// whatever the machine's /tmp is mounted with (Debian 13 mounts it nosuid).
#pragma once

#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

// A fresh directory with a tmpfs of its own mounted on it without nosuid, in a private
// mount namespace that this process enters the first time (root only; the machine's mounts
// are not touched, and the tmpfs goes with the process). Where no mount namespace can be
// had, the directory is used as it is if its file system honours setgid. Unmounted and
// removed on destruction.
class SetgidDir {
 public:
  explicit SetgidDir(std::string_view prefix = "tarnwick-setgid");
  ~SetgidDir();
  SetgidDir(const SetgidDir&) = delete;
  SetgidDir& operator=(const SetgidDir&) = delete;

  // Empty when setgid programs here take effect; otherwise why not, for the test's skip.
  const std::string& unavailable() const noexcept { return unavailable_; }
  const std::string& path() const noexcept { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string unavailable_;
};

}  // namespace tarnwick::testing

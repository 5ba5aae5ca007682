// Starting a program under a chosen process ID, to reuse the ID of a process that has exited:
// clone3 with set_tid. Header-only, so that the standalone attack client can use it too.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::testing {

// struct clone_args of <linux/sched.h> up to set_tid_size, without that header's clashes
// with <sched.h>.
struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t childTid = 0;
  std::uint64_t parentTid = 0;
  std::uint64_t exitSignal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stackSize = 0;
  std::uint64_t tls = 0;
  std::uint64_t setTid = 0;
  std::uint64_t setTidSize = 0;
};

// Runs argv[0] with argv as a child of this process whose ID, in this process's PID
// namespace, is `pid`; as user and group `runAs` unless it is 0. Needs CAP_SYS_ADMIN (or
// CAP_CHECKPOINT_RESTORE) over that namespace. Returns the child's ID, or -1 with errno set:
// EEXIST when a process holds the ID, EPERM without the capability, ENOSYS before Linux 5.5.
inline pid_t spawnAtPid(pid_t pid, const std::vector<std::string>& argv, uid_t runAs = 0) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t wanted = pid;
  CloneArgs clone;
  clone.exitSignal = SIGCHLD;
  clone.setTid = reinterpret_cast<std::uintptr_t>(&wanted);
  clone.setTidSize = 1;
  const long child = ::syscall(SYS_clone3, &clone, sizeof clone);
  if (child != 0) return static_cast<pid_t>(child);
  // The child, a copy of this process as after fork(): async-signal-safe calls only.
  if (runAs != 0 &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(runAs, runAs, runAs) != 0 || ::setresuid(runAs, runAs, runAs) != 0))
    ::_exit(126);
  ::execv(args[0], args.data());
  ::_exit(127);
}

}  // namespace tarnwick::testing

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_descriptor.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

int waitFor(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

ProcessResult SpawnProcessRunner::run(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) throw LaunchError("pipe", program, errno);
  FileDescriptor readEnd(fds[0], "pipe");
  FileDescriptor writeEnd(fds[1], "pipe");

  SpawnSetup setup;
  int r = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO);
  // Whatever the daemon has open (the bus socket above all) stays out of the child,
  // whether or not it was opened close-on-exec.
  if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (r == 0) r = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (r == 0) r = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (r == 0) r = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (r != 0) throw LaunchError("posix_spawn", program, r);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  r = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (r != 0) throw LaunchError("posix_spawn", program, r);
  // Only the child may hold the write end, so that end of file comes when it exits.
  writeEnd.close();

  ProcessResult result;
  int readError = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      readError = errno;
      break;
    }
  }
  // Closing first lets a child still writing get EPIPE instead of blocking forever.
  readEnd.close();
  int waitError = waitFor(pid, result.status);
  if (readError != 0) throw SystemError("read output of", program, readError);
  if (waitError != 0) throw SystemError("waitpid", program, waitError);
  return result;
}

ProcessRunner& systemProcessRunner() {
  static SpawnProcessRunner runner;
  return runner;
}

}  // namespace tarnwick::platform

// A client program for admission tests: started (as another user if asked), killed and
// reaped on destruction, and the credentials that the bus daemon would report for it, read
// from /proc.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/admission_check.h"
#include "platform/file_descriptor.h"

namespace tarnwick::testing {

// A running program; killed and reaped on destruction.
class ClientProcess {
 public:
  // runAs: the user the program runs as (0: the test's own).
  explicit ClientProcess(const std::vector<std::string>& argv, uid_t runAs = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (runAs != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(runAs, runAs, runAs) != 0 ||
                         ::setresuid(runAs, runAs, runAs) != 0))
        ::_exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    waitForExec(argv[0]);
  }
  // Takes over a child started otherwise, running program.
  ClientProcess(pid_t pid, const std::string& program) : pid_(pid) { waitForExec(program); }
  ~ClientProcess() { killAndReap(); }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string exe() const {
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buffer, sizeof buffer);
    return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  void killAndReap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // What the bus daemon records when this process connects: its process ID, its
  // supplementary groups plus its effective group and, with withHandle, a pidfd of it.
  platform::ClientCredentials credentials(bool withHandle) const {
    platform::ClientCredentials client;
    client.busName = ":1.42";
    client.pid = pid_;
    if (withHandle) {
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
      if (pidfd < 0) throw std::runtime_error("pidfd_open " + std::to_string(pid_) + " failed");
      client.process = std::make_shared<const platform::FileDescriptor>(pidfd, "the ProcessFD of :1.42");
    }
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "Gid:") {
        gid_t real, effective;
        fields >> real >> effective;
        client.groups.push_back(effective);
      } else if (key == "Groups:") {
        gid_t group;
        while (fields >> group) client.groups.push_back(group);
      }
    }
    return client;
  }

 private:
  // Waits until the program, not the forked test, is what runs.
  void waitForExec(const std::string& program) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (exe() != program && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  pid_t pid_ = -1;
};

}  // namespace tarnwick::testing

/*
 * Starts child programs with their output in a pipe, and builds on that a private dbus-daemon,
 * tools run to their end and tools left in the background. The PrivateBus constructor only writes
 * the configuration; start() launches the daemon and returns once it has printed its address, and
 * stop() ends it so that start() can be called again. Throughout, a pid of -1 means there is no
 * child to signal or reap.
 */
#include "tests/support/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/product.h"

namespace tarnwick::testing {

namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// fork + exec with standard output and error into one pipe; returns the read end.
pid_t spawn(const std::vector<std::string>& argv, int& readFd) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs; a stray copy of the write end would
  // hold back end of file from readAll. The dup2 copies in the child lack the flag and so survive
  // exec.
  if (::pipe2(fds, O_CLOEXEC) < 0) throw failure("pipe");
  std::vector<char*> args;
  // Built before the fork, so the child need not allocate memory. The pointers borrow from argv,
  // which outlives their use.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw failure("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  readFd = fds[0];
  return pid;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Appended by count, so zero bytes in the output survive. An interrupted read is retried;
      // any other error ends the loop with what has come so far.
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A program that could not be executed gives 127 from spawn's child; one ended by SIGKILL gives
  // -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string packagedBusPolicy() { return TARNWICK_SOURCE_DIR "/packaging/" + std::string(product::busName) + ".conf"; }

PrivateBus::PrivateBus(std::string directory, std::vector<std::string> policyFiles)
    : directory_(std::move(directory)), config_(directory_ + "/bus.conf"), socket_(directory_ + "/system_bus_socket") {
  ::chmod(directory_.c_str(), 0755);
  std::ofstream conf(config_);
  conf << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)"
       << socket_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
)";
  // The includes follow the default policy because the last matching rule of a context wins, which
  // lets a policy file lift the denials above.
  for (const auto& f : policyFiles) conf << "  <include>" << f << "</include>\n";
  conf << "</busconfig>\n";
  // Flushed and checked here, so that a failed write shows up before a daemon reads the file.
  if (!conf.flush()) throw std::runtime_error("cannot write " + config_);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::start() {
  // A second call while the bus is up does nothing; stop() resets pid_, so a later call starts
  // afresh. The shell execs dbus-daemon, so pid_ is the daemon's own and the signal in stop()
  // reaches it.
  if (pid_ > 0) return;
  ::unlink(socket_.c_str());
  int out = -1;
  // Warnings go to a file: the pipe below is read only until the address is printed. The
  // descriptor limit is raised as far as allowed: from 1.16 dbus-daemon holds pidfds for its
  // connections, and one user's 256 connections exhaust the soft limit of 1024 that a
  // container gives (these tests are about the daemon, not the bus's own limits).
  pid_ = spawn({"sh", "-c",
                "ulimit -n \"$(ulimit -Hn)\" 2>/dev/null; exec dbus-daemon --nofork --nopidfile --print-address=1 "
                "--config-file=\"$1\" 2>>\"$2\"",
                "sh", config_, directory_ + "/bus.log"},
               out);
  // The address is printed once the socket listens.
  std::string printed;
  char buffer[512];
  // The address may arrive in pieces, so reading goes on to the line feed; end of file means the
  // child has closed its output.
  while (printed.find('\n') == std::string::npos) {
    ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  // Later output (warnings) goes nowhere; the pipe is not read again.
  ::close(out);
  if (printed.find("unix:path=") == std::string::npos) {
    // Reaps the child and resets pid_ before the throw, so a later start() can try again.
    stop();
    throw std::runtime_error("dbus-daemon did not start: " + printed);
  }
}

void PrivateBus::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  reap(pid_);
  pid_ = -1;
  ::unlink(socket_.c_str());
}

bool PrivateBus::hasOwner(const std::string& name) const {
  // The whole output must match, so a busctl that fails or prints a warning also counts as false.
  return runTool({"busctl", "--address=" + address(), "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", "NameHasOwner", "s", name})
             .output == "b true\n";
}

ToolResult runTool(const std::vector<std::string>& argv) {
  int out = -1;
  pid_t pid = spawn(argv, out);
  ToolResult result;
  // Read to end of file before reaping: a tool with more output than the pipe holds would block,
  // and waiting for it first would never end.
  result.output = readAll(out);
  ::close(out);
  result.exitCode = reap(pid);
  return result;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv) { pid_ = spawn(argv, outFd_); }

BackgroundTool::~BackgroundTool() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_);
  }
  if (outFd_ >= 0) ::close(outFd_);
}

ToolResult BackgroundTool::wait() {
  ToolResult result;
  result.output = readAll(outFd_);
  ::close(outFd_);
  // Both members are reset, so the destructor neither closes the descriptor again nor kills a
  // process that has since got the same pid.
  outFd_ = -1;
  result.exitCode = reap(pid_);
  pid_ = -1;
  return result;
}

void BackgroundTool::kill(int signal) {
  // Without the check, a pid of -1 would send the signal to every process the test may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB", stol skips the blanks after the six-character key and stops at the
    // unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace tarnwick::testing

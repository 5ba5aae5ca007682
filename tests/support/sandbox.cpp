/*
 * Runs a command under bwrap in a file system of its own and lets a test watch, inspect and stop
 * it. The constructor forks bwrap, hands its output pipes to a reader thread and learns the
 * command's pid from bwrap's info descriptor; hostPath(), runInside() and openFiles() all work
 * through that pid. The reader thread fills the line lists under mutex_ and signals changed_, on
 * which waitForStderr() sleeps. stop() ends the process group and keeps the status. The free
 * functions at the end read /proc for any process.
 */
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarnwick::testing {

namespace {

// Reads errno, so it must be called right after the failing call, before another one changes it.
std::runtime_error failure(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// Splits finished lines off `pending` into `lines`. Its first `known` bytes hold no line feed:
// a very long line is not searched again on every read.
void takeLines(std::string& pending, std::size_t known, std::vector<std::string>& lines) {
  std::size_t start = 0;
  for (std::size_t nl = pending.find('\n', known); nl != std::string::npos; nl = pending.find('\n', start)) {
    lines.emplace_back(pending, start, nl - start);
    start = nl + 1;
  }
  pending.erase(0, start);
}

// One read from a polled descriptor that is ready, appended to `into`. At its end (or on an
// error) the descriptor is closed and set to -1, and false is returned.
bool readReady(pollfd& p, std::string& into) {
  char buffer[4096];
  const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
  if (n <= 0) {
    ::close(p.fd);
    // poll() skips negative descriptors, so the caller can go on polling the same array for the
    // other pipe.
    p.fd = -1;
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Reads bwrap's report on its info descriptor and returns the child's pid.
pid_t readChildPid(int fd, std::chrono::milliseconds timeout) {
  std::string info;
  const auto deadline = Sandbox::Clock::now() + timeout;
  while (Sandbox::Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    info.append(buffer, static_cast<std::size_t>(n));
    const auto key = info.find("\"child-pid\"");
    if (key == std::string::npos) continue;
    const auto colon = info.find(':', key);
    const auto end = info.find_first_of(",}", colon);
    // Without a ',' or '}' after the number, its last digits may still be on the way. From
    // "child-pid": 4711, the text between colon and comma is " 4711", and stol skips the space.
    if (colon == std::string::npos || end == std::string::npos) continue;
    return static_cast<pid_t>(std::stol(info.substr(colon + 1, end - colon - 1)));
  }
  return -1;
}

}  // namespace

Sandbox::Sandbox(const SandboxOptions& options, std::vector<std::string> command) {
  std::vector<std::string> args = {"bwrap",     "--die-with-parent",
                                   "--ro-bind", "/usr",
                                   "/usr",      "--symlink",
                                   "usr/bin",   "/bin",
                                   "--symlink", "usr/sbin",
                                   "/sbin",     "--symlink",
                                   "usr/lib",   "/lib",
                                   "--symlink", "usr/lib64",
                                   "/lib64",    "--proc",
                                   "/proc",     "--dev",
                                   "/dev",      "--tmpfs",
                                   "/tmp",      "--clearenv",
                                   "--info-fd", "3"};
  // bwrap carries out its mount options in the order given: the tmpfs mounts come before the
  // binds, so a bind may land inside a tmpfs. --size applies to the --tmpfs that follows it.
  for (const auto& t : options.tmpfs) {
    if (t.sizeBytes != 0) args.insert(args.end(), {"--size", std::to_string(t.sizeBytes)});
    args.insert(args.end(), {"--tmpfs", t.sandboxPath});
  }
  for (const auto& b : options.binds) {
    args.insert(args.end(), {b.readOnly ? "--ro-bind" : "--bind", b.hostPath, b.sandboxPath});
  }
  for (const auto& e : options.environment) {
    // Splits at the first '=' only: "A=b=c" sets A to "b=c".
    const auto eq = e.find('=');
    args.insert(args.end(), {"--setenv", e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1)});
  }
  args.insert(args.end(), options.extraBwrapArgs.begin(), options.extraBwrapArgs.end());
  // Ends bwrap's own options, so that a command argument starting with a dash is not taken for
  // one.
  args.emplace_back("--");
  args.insert(args.end(), command.begin(), command.end());

  // Built before the fork because the child must not allocate. The pointers lead into args, which
  // must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int errPipe[2], outPipe[2], infoPipe[2];
  // Close-on-exec keeps the pipe ends out of bwrap and out of other programs the test starts; the
  // copies dup2 makes in the child lose the flag and survive the exec. Descriptor 3 is the one
  // named by --info-fd above.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(infoPipe, O_CLOEXEC) != 0) {
    throw failure("pipe");
  }
  bwrapPid_ = ::fork();
  if (bwrapPid_ < 0) throw failure("fork");
  // Both child and parent call setpgid, so whichever runs first, the group exists before stop()
  // signals it.
  if (bwrapPid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::dup2(infoPipe[1], 3);
    ::execvp("bwrap", argv.data());
    ::_exit(127);
  }
  ::setpgid(bwrapPid_, bwrapPid_);
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  ::close(infoPipe[1]);
  // Started before the wait for the pid, so that a full pipe cannot block bwrap. The parent's
  // write ends are closed by now; otherwise readOutput() would never see the end of the output.
  // The thread owns both read ends, and readReady() closes them.
  reader_ = std::thread([this, e = errPipe[0], o = outPipe[0]] { readOutput(e, o); });
  // Kept open for the sandbox's life: bwrap may still be writing the rest of its report, and
  // a closed pipe would kill it with SIGPIPE.
  infoFd_ = infoPipe[0];
  commandPid_ = readChildPid(infoFd_, std::chrono::seconds(10));
  if (commandPid_ < 0) {
    stop(SIGKILL, std::chrono::seconds(5));
    std::string err;
    for (const auto& l : stderrLines()) err += "\n" + l;
    throw std::runtime_error("bwrap did not start the command" + err);
  }
}

Sandbox::~Sandbox() {
  // Must come before the join: the reader thread ends only when the writers of both pipes are
  // gone.
  stop(SIGKILL, std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
  if (infoFd_ >= 0) ::close(infoFd_);
}

void Sandbox::readOutput(int errFd, int outFd) {
  std::string errPending, outPending;
  pollfd fds[2] = {{errFd, POLLIN, 0}, {outFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::string& pending = i == 0 ? errPending : outPending;
      // Taken before the read: what was pending then holds no line feed, as takeLines() requires.
      const std::size_t known = pending.size();
      if (!readReady(fds[i], pending)) {
        --open;
        continue;
      }
      std::lock_guard lock(mutex_);
      takeLines(pending, known, i == 0 ? stderr_ : stdout_);
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // A last line without a line feed still counts as a line. It is stored before outputClosed_ is
  // set, so that waiting callers see it.
  if (!errPending.empty()) stderr_.push_back(errPending);
  if (!outPending.empty()) stdout_.push_back(outPending);
  outputClosed_ = true;
  changed_.notify_all();
}

// Enters only the mount namespace of the command, so the program sees the sandbox's files but
// otherwise runs outside it. env -i drops the test's environment and takes the NAME=value entries
// in front of the command as the new one. nsenter and env each replace themselves by exec, so the
// child's status is the program's own.
Sandbox::Result Sandbox::runInside(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                                   std::chrono::milliseconds timeout) const {
  std::vector<std::string> args = {"nsenter",      "--target", std::to_string(commandPid_), "--mount", "--",
                                   "/usr/bin/env", "-i"};
  args.insert(args.end(), environment.begin(), environment.end());
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw failure("pipe");
  const pid_t child = ::fork();
  if (child < 0) throw failure("fork");
  if (child == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvp("nsenter", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);

  Result result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  for (int open = 2; open > 0;) {
    // The timeout covers the whole run, not each wait for output, so the time left is worked out
    // anew in each round.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      ::kill(child, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (!readReady(fds[i], i == 0 ? result.output : result.error)) --open;
    }
  }
  for (const auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // After a timeout or death by a signal, exitStatus keeps the default value of Result.
  if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

std::string Sandbox::hostPath(std::string_view sandboxPath) const {
  // /proc/<pid>/root shows the file system as that process sees it. The path must be absolute, as
  // no slash is added: "/tmp/a" for pid 4711 gives "/proc/4711/root/tmp/a". Usable only while the
  // command lives.
  return "/proc/" + std::to_string(commandPid_) + "/root" + std::string(sandboxPath);
}

std::vector<std::string> Sandbox::stderrLines() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::vector<std::string> Sandbox::stdoutLines() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::vector<std::string> Sandbox::waitForStderr(const std::function<bool(const std::string&)>& match, std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::vector<std::string> found;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each round scans from the first line, so lines printed before the call count too: to wait
    // for a second occurrence, ask for two. match runs with the lock held, which keeps the reader
    // from storing lines meanwhile.
    found.clear();
    for (const auto& line : stderr_) {
      if (match(line)) found.push_back(line);
      if (found.size() == count) return found;
    }
    // Checked after the scan, so that lines stored just before the output closed are still found.
    if (outputClosed_) return {};
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
  }
}

std::vector<OpenFile> Sandbox::openFiles() const { return openFilesOf(commandPid_); }

std::vector<OpenFile> openFilesOf(pid_t pid) {
  std::vector<OpenFile> files;
  const std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base + "/fd", ec)) {
    OpenFile file;
    try {
      file.fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    struct stat st = {};
    // Follows the link to the open file itself, even if it has been renamed or deleted. A
    // descriptor closed since the listing is skipped.
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    std::ifstream info(base + "/fdinfo/" + std::to_string(file.fd));
    std::string key;
    while (info >> key) {
      if (key == "pos:") {
        info >> file.position;
        break;
      }
    }
    files.push_back(file);
  }
  return files;
}

namespace {
std::optional<struct stat> statOf(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}
}  // namespace

// Compares device and inode, not names: a process still holding a renamed log does not match a new
// file at the old path. At a size of 120, a position of 120 matches and 80 does not.
bool holdsOpenAtEnd(pid_t pid, const std::string& path) {
  const auto st = statOf(path);
  if (!st) return false;
  for (const OpenFile& f : openFilesOf(pid)) {
    if (f.device == st->st_dev && f.inode == st->st_ino && f.position == st->st_size) return true;
  }
  return false;
}

bool holdsOpen(pid_t pid, const std::string& path) {
  const auto st = statOf(path);
  if (!st) return false;
  for (const OpenFile& f : openFilesOf(pid)) {
    if (f.device == st->st_dev && f.inode == st->st_ino) return true;
  }
  return false;
}

int Sandbox::stop(int signal, std::chrono::milliseconds grace) {
  // The status can be collected only once, so later calls, such as the destructor's, return the
  // stored one. It is the raw wait status of bwrap, to be read with WIFEXITED and its like.
  if (status_) return *status_;
  if (bwrapPid_ <= 0) return 0;
  ::kill(commandPid_ > 0 ? commandPid_ : bwrapPid_, signal);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(bwrapPid_, &status, WNOHANG);
    if (done == bwrapPid_ || (done < 0 && errno == ECHILD)) break;
    // Once the grace period is over, the whole group is killed, and the wait may then block.
    if (Clock::now() >= deadline) {
      ::kill(-bwrapPid_, SIGKILL);
      ::waitpid(bwrapPid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Anything the command left behind in the group goes too.
  ::kill(-bwrapPid_, SIGKILL);
  status_ = status;
  return status;
}

bool Sandbox::running() const {
  if (status_ || bwrapPid_ <= 0) return false;
  siginfo_t info{};
  // Looks without reaping, so that stop() still collects the status.
  if (::waitid(P_PID, static_cast<id_t>(bwrapPid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also succeeds when the child has not ended; si_pid is then 0.
  return info.si_pid == 0;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so the condition is tried at least once, even with a zero timeout,
    // and again after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarnwick::testing

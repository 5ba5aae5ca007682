// Runs a real program inside a private mount namespace (bubblewrap) built on an empty root,
// so that it sees only what a test hands it, and captures what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

struct SandboxOptions {
  struct Bind {
    std::string hostPath;
    std::string sandboxPath;
    bool readOnly = false;
  };
  struct Tmpfs {
    std::string sandboxPath;
    std::size_t sizeBytes = 0;  // 0: no limit of its own
  };
  // Besides these the root holds only /usr (read-only) with the usual links to it, /proc,
  // /dev and an empty /tmp.
  std::vector<Bind> binds;
  std::vector<Tmpfs> tmpfs;
  // The whole environment of the command, as KEY=VALUE; nothing of the test's own passes in.
  std::vector<std::string> environment;
  // Further bwrap options, placed before the command (e.g. "--unshare-net").
  std::vector<std::string> extraBwrapArgs;
};

// TarnwickHelper's files in a sandbox: the binaries in `binaries` read-only at
// /opt/tarnwick/bin, santaDir as /private/var/db/santa and prefsDir as /Library/Preferences,
// or there a tmpfs of its own (gone with the sandbox) when prefsTmpfsBytes is set.
inline SandboxOptions daemonFiles(const std::string& binaries, const std::string& santaDir, const std::string& prefsDir,
                                  std::size_t prefsTmpfsBytes = 0) {
  SandboxOptions options;
  options.binds.push_back({binaries, "/opt/tarnwick/bin", true});
  options.binds.push_back({santaDir, "/private/var/db/santa"});
  if (prefsTmpfsBytes == 0) {
    options.binds.push_back({prefsDir, "/Library/Preferences"});
  } else {
    options.tmpfs.push_back({"/Library/Preferences", prefsTmpfsBytes});
  }
  return options;
}
inline const std::string daemonInSandbox = "/opt/tarnwick/bin/TarnwickHelper";

// One open file descriptor of the sandboxed program.
struct OpenFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t position = 0;
};

// The open file descriptors of a process (as far as /proc shows them).
std::vector<OpenFile> openFilesOf(pid_t pid);
// True when `pid` holds `path`'s file open with its position at the file's current size:
// a follower that has reached the end of what is there.
bool holdsOpenAtEnd(pid_t pid, const std::string& path);
// True when `pid` holds `path`'s file open at all.
bool holdsOpen(pid_t pid, const std::string& path);

class Sandbox {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `command` (argv; argv[0] a path inside the sandbox). Throws std::runtime_error
  // when bwrap cannot be started or never reports the command's process.
  Sandbox(const SandboxOptions& options, std::vector<std::string> command);
  // Kills whatever still runs and reaps it.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The command's process id, as the test sees it.
  pid_t pid() const noexcept { return commandPid_; }
  // The host's way into a path of the running sandbox (through /proc/<pid>/root).
  std::string hostPath(std::string_view sandboxPath) const;

  // Lines written so far to standard error / standard output, without their '\n'.
  std::vector<std::string> stderrLines() const;
  std::vector<std::string> stdoutLines() const;
  // Waits until at least `count` lines of standard error satisfy `match`; returns those
  // lines (the first `count`), or empty when the deadline passes or the program ends first.
  std::vector<std::string> waitForStderr(const std::function<bool(const std::string&)>& match, std::size_t count,
                                         std::chrono::milliseconds timeout) const;

  // Runs another command inside the running sandbox's mount namespace (through nsenter),
  // with `environment` as its whole environment, and waits for it.
  struct Result {
    int exitStatus = -1;  // -1 when it did not exit normally or ran past the timeout
    std::string output;
    std::string error;
  };
  Result runInside(const std::vector<std::string>& command, const std::vector<std::string>& environment = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The command's open file descriptors now (empty once it has ended).
  std::vector<OpenFile> openFiles() const;

  // Sends `signal` to the command, waits up to `grace` for the sandbox to end, then kills
  // it. Returns the wait status of bwrap. Safe to call more than once.
  int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool running() const;

 private:
  void readOutput(int errFd, int outFd);

  pid_t bwrapPid_ = -1;
  int infoFd_ = -1;
  pid_t commandPid_ = -1;
  std::optional<int> status_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> stderr_;
  std::vector<std::string> stdout_;
  bool outputClosed_ = false;
  std::thread reader_;
};

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tarnwick::testing

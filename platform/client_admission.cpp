#include "platform/client_admission.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/hex.h"

namespace tarnwick::platform {

namespace {

// Without C++ declarations in glibc 2.36's <sys/pidfd.h>, the system calls are made directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The group's number; nothing when no such group exists. Throws SystemError.
std::optional<gid_t> lookUpGroup(const std::string& name) {
  std::vector<char> buffer(1024);
  while (true) {
    struct group entry {};
    struct group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (found) return found->gr_gid;
    if (error != 0) throw SystemError("look up group", name, error);
    return std::nullopt;
  }
}

// The path that the /proc/PID/exe link reports, for log lines only: it is never opened.
std::string executableName(const std::string& link) {
  char buffer[4096];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (length < 0) return "unknown executable";
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Executable names and certificate fields come from the client: control characters
// are escaped so that they cannot forge or split log lines.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      appendHex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Failures of the system that pass: they say nothing about the client.
bool isPassing(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EAGAIN ||
         error == EINTR || error == EIO;
}

// A pidfd becomes readable once its process has exited (zombie or reaped). Polling needs
// no permission over the process, unlike a signal: the daemon runs without CAP_KILL and its
// clients are other users' processes.
bool hasExited(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;  // exited, or cannot tell
}

}  // namespace

ClientAdmission::ClientAdmission(Options options) : options_(std::move(options)) {}

bool ClientAdmission::admit(const ClientCredentials& client) {
  std::string executable = "unknown executable";
  std::optional<std::string> reason;
  try {
    reason = refusal(client, executable);
  } catch (const SystemError& failure) {
    // Out of descriptors or memory, an I/O error: no verdict; the caller asks again later.
    if (isPassing(failure.code())) throw;
    reason = failure.what();
  } catch (const std::exception& failure) {
    reason = failure.what();
  }
  if (!reason) return true;
  if (options_.logError) {
    options_.logError(printable(
        "Refused client " + (client.busName.empty() ? std::string("(unnamed)") : client.busName) + " (pid " +
        (client.pid ? std::to_string(*client.pid) : std::string("unknown")) + ", " + executable + "): " + *reason));
  }
  return false;
}

std::optional<std::string> ClientAdmission::refusal(const ClientCredentials& client, std::string& executable) {
  if (!client.pid || *client.pid <= 0) return "the bus did not report the client's process ID";
  const pid_t pid = *client.pid;

  // Pin the process first: whatever happens to the process ID afterwards, the pidfd
  // tells whether this very process is still the one that was checked.
  const int pinned = pidfdOpen(pid);
  if (pinned < 0) {
    if (errno == ESRCH) return "the process no longer exists";
    throw SystemError("pidfd_open", std::to_string(pid), errno);
  }
  const FileDescriptor pidfd(pinned, "pidfd");
  const std::string exePath = "/proc/" + std::to_string(pid) + "/exe";
  const int opened = openRetrying(exePath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) throw SystemError("open", exePath, errno);
  const FileDescriptor exe(opened, exePath);
  executable = executableName(exePath);

  const std::optional<gid_t> group = options_.groupId ? options_.groupId : lookUpGroup(options_.groupName);
  if (!group) return "no client group: the group " + options_.groupName + " does not exist";
  if (std::find(client.groups.begin(), client.groups.end(), *group) == client.groups.end())
    return "the client did not hold the group " + (options_.groupId ? std::to_string(*group) : options_.groupName) +
           " when it connected (its executable must be installed setgid to it)";

  // Read afresh at every check: a missing or empty anchor file admits nobody.
  const TrustAnchors anchors = TrustAnchors::load(options_.anchorsPath, options_.anchorOwnerCheck);
  const VerifiedSignature signature = verifyCodeSignature(exe.get(), anchors);
  if (!options_.requirement) return "no code-signing requirement is set";
  if (auto unmet = options_.requirement(signature.signer))
    return "the code signature does not satisfy the requirement: " + *unmet;

  if (options_.beforeLivenessCheckForTesting) options_.beforeLivenessCheckForTesting();
  if (hasExited(pidfd.get())) return "the process exited during the check, so its process ID may name another process";
  return std::nullopt;
}

}  // namespace tarnwick::platform

#include "platform/client_admission.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/hex.h"
#include "platform/log_service.h"
#include "platform/read_file.h"

namespace tarnwick::platform {

namespace {

// Without C++ declarations in glibc 2.36's <sys/pidfd.h>, the system calls are made directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The group's number; nothing when no such group exists. Throws SystemError.
std::optional<gid_t> lookUpGroup(const std::string& name) {
  std::vector<char> buffer(1024);
  while (true) {
    struct group entry = {};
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

// The process ID that a pidfd's process has in this PID namespace, from its fdinfo: -1 once
// the process has exited, 0 when it is in a namespace this one cannot see. Throws
// SystemError, or std::runtime_error when the descriptor is no pidfd.
pid_t pidOf(const FileDescriptor& pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd.get());
  ReadFile info = ReadFile::open(path);
  std::string text;
  char buffer[1024];
  for (std::size_t n; (n = info.read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  const std::size_t at = text.find("\nPid:");
  if (at == std::string::npos) throw std::runtime_error(pidfd.path() + " names no process (" + path + " has no Pid:)");
  const char* first = text.c_str() + at + 6;
  while (*first == ' ' || *first == '\t') ++first;
  pid_t pid = 0;
  if (std::from_chars(first, text.c_str() + text.size(), pid).ec != std::errc())
    throw std::runtime_error(pidfd.path() + ": unreadable Pid: in " + path);
  return pid;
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

ClientAdmission::ClientAdmission(Options options) : options_(std::move(options)), refusals_(options_.refusalLog) {}

bool ClientAdmission::admit(const ClientCredentials& client) {
  const std::optional<Refusal> refused = refusal(client);
  if (!refused) return true;
  refusals_.refused({client.uid, printable(refused->executable), printable(refused->reason)},
                    printable("Refused client " + (client.busName.empty() ? std::string("(unnamed)") : client.busName) +
                              " (pid " + (refused->pid ? std::to_string(*refused->pid) : std::string("unknown")) +
                              ", " + refused->executable + "): " + refused->reason));
  return false;
}

std::optional<ClientAdmission::Refusal> ClientAdmission::refusal(const ClientCredentials& client) const {
  Refusal refused;
  refused.pid = client.pid;
  const auto refuse = [&refused](std::string reason) {
    refused.reason = std::move(reason);
    return std::optional<Refusal>(std::move(refused));
  };
  try {
    // The process to judge, and a pidfd that tells afterwards whether it is still alive, so
    // that whatever happens to its process ID meanwhile, a verdict on another process is
    // never taken for its own.
    pid_t pid = 0;
    int alive = -1;
    FileDescriptor pinned;
    if (client.process) {
      // The bus's handle, taken when the client connected: the process judged is the one
      // that connected, or nobody.
      pid = pidOf(*client.process);
      if (pid < 0)
        return refuse("the process that connected has exited (its process ID may name another process by now)");
      if (pid == 0) return refuse("the process that connected is in a PID namespace the daemon cannot see");
      refused.pid = pid;
      alive = client.process->get();
    } else {
      // Without a handle, the process that holds the reported ID now is pinned: if the one
      // that connected exited and its ID was reused before this, it is not told apart.
      if (!client.pid || *client.pid <= 0) return refuse("the bus did not report the client's process ID");
      pid = *client.pid;
      const int opened = pidfdOpen(pid);
      if (opened < 0) {
        if (errno == ESRCH) return refuse("the process no longer exists");
        throw SystemError("pidfd_open", std::to_string(pid), errno);
      }
      pinned = FileDescriptor(opened, "pidfd");
      alive = pinned.get();
    }
    const std::string exePath = "/proc/" + std::to_string(pid) + "/exe";
    const int opened = openRetrying(exePath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (opened < 0) throw SystemError("open", exePath, errno);
    const FileDescriptor exe(opened, exePath);
    refused.executable = executableName(exePath);

    const std::optional<gid_t> group = options_.groupId ? options_.groupId : lookUpGroup(options_.groupName);
    if (!group) return refuse("no client group: the group " + options_.groupName + " does not exist");
    if (std::find(client.groups.begin(), client.groups.end(), *group) == client.groups.end())
      return refuse("the client did not hold the group " +
                    (options_.groupId ? std::to_string(*group) : options_.groupName) +
                    " when it connected (its executable must be installed setgid to it)");

    // Read afresh at every check: a missing or empty anchor file admits nobody.
    const TrustAnchors anchors = TrustAnchors::load(options_.anchorsPath, options_.anchorOwnerCheck);
    const VerifiedSignature signature = verifyCodeSignature(exe.get(), anchors);
    if (!options_.requirement) return refuse("no code-signing requirement is set");
    if (auto unmet = options_.requirement(signature.signer))
      return refuse("the code signature does not satisfy the requirement: " + *unmet);

    if (hasExited(alive))
      return refuse("the process exited during the check, so its process ID may name another process");
    return std::nullopt;
  } catch (const SystemError& failure) {
    // Out of descriptors or memory, an I/O error: no verdict; the caller asks again later.
    if (isPassing(failure.code())) throw;
    return refuse(failure.what());
  } catch (const std::exception& failure) {
    return refuse(failure.what());
  }
}

}  // namespace tarnwick::platform

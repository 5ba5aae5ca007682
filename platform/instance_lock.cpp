/*
 * Guards a program with flock on a file and keeps the lock for as long as the InstanceLock holds
 * the descriptor. The file stays behind afterwards, so its existence says nothing about a running
 * instance. holder only parses the text and does not test the lock, so the id may be that of a
 * process that has ended.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnwick::platform {

std::optional<InstanceLock> InstanceLock::acquire(const std::string& path, mode_t mode) {
  createFileIfMissing(path, mode);
  std::optional<OwnFile> own = openOwnFile(path, O_RDWR);
  if (!own) throw SystemError("open", path, ENOENT);
  int rc;
  do {
    rc = ::flock(own->file.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw SystemError("flock", path, errno);
  }
  // Only for the message of the next process that finds the lock taken.
  const std::string id = std::to_string(::getpid()) + "\n";
  // Done only with the lock held, so a losing process cannot erase the holder's id. Without the
  // cut, "99\n" written over "12345\n" would leave "99\n45\n".
  if (::ftruncate(own->file.get(), 0) != 0) throw SystemError("truncate", path, errno);
  const ssize_t n = ::pwrite(own->file.get(), id.data(), id.size(), 0);
  if (n < 0) throw SystemError("write", path, errno);
  if (static_cast<std::size_t>(n) != id.size()) throw SystemError("write", path, EIO);
  return InstanceLock(std::move(own->file));
}

std::optional<pid_t> InstanceLock::holder(const std::string& path) noexcept {
  try {
    const std::optional<std::string> text = readOwnedFile(path, 32);
    if (!text) return std::nullopt;
    pid_t pid = 0;
    const char* end = text->data() + text->size();
    const auto [at, error] = std::from_chars(text->data(), end, pid);
    // The number must be positive and end at a newline or at the end of the text: "123\n" and
    // "123" are accepted, while "", "0", "-5" and "12x" give nothing.
    if (error != std::errc() || pid <= 0 || at == text->data() || (at != end && *at != '\n')) return std::nullopt;
    return pid;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick::platform

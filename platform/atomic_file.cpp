#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/error.h"

namespace tarnwick::platform {

namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
  uint8_t bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0xf];
  }
  return text;
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void replaceFileAtomically(const std::string& path, std::string_view bytes, ReplaceOptions options) {
  const std::string directory = parentOf(path);
  const std::string base = path.substr(path.find_last_of('/') + 1);

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = (directory == "/" ? "" : directory) + "/." + base + "." + randomSuffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) throw SystemError("open", temp, errno);
  }

  try {
    if (::fchmod(fd, options.mode) < 0) throw SystemError("chmod", temp, errno);
    writeAll(fd, bytes, temp);
    if (options.durable && ::fsync(fd) < 0) throw SystemError("fsync", temp, errno);
    int closing = ::close(fd);
    fd = -1;
    if (closing < 0) throw SystemError("close", temp, errno);
    if (::rename(temp.c_str(), path.c_str()) < 0) throw SystemError("rename " + temp + " to", path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }

  if (!options.durable) return;
  // The rename itself must survive a crash too.
  int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) throw SystemError("open", directory, errno);
  int synced = ::fsync(dirFd);
  int syncError = errno;
  ::close(dirFd);
  if (synced < 0) throw SystemError("fsync", directory, syncError);
}

}  // namespace tarnwick::platform

#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error.h"

namespace tarnwick::platform {

namespace {
FileStatus fromStat(const struct stat& st) {
  return FileStatus{FileIdentity{st.st_dev, st.st_ino}, static_cast<std::int64_t>(st.st_size)};
}
}  // namespace

ReadFile ReadFile::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SystemError("open", path, errno);
  return ReadFile(fd, path);
}

ReadFile::ReadFile(ReadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ReadFile::~ReadFile() { close(); }

FileStatus ReadFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw SystemError("fstat", path_, errno);
  return fromStat(st);
}

std::int64_t ReadFile::seekToEnd() {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) throw SystemError("seek", path_, errno);
  return end;
}

void ReadFile::seekTo(std::int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw SystemError("seek", path_, errno);
}

std::size_t ReadFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw SystemError("read", path_, errno);
  }
}

void ReadFile::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<FileStatus> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return fromStat(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw SystemError("stat", path, errno);
}

}  // namespace tarnwick::platform

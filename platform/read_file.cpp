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

ReadFile ReadFile::open(const std::string& path) { return ReadFile(FileDescriptor::open(path, O_RDONLY | O_CLOEXEC)); }

FileStatus ReadFile::status() const {
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) throw SystemError("fstat", path(), errno);
  return fromStat(st);
}

std::int64_t ReadFile::seekToEnd() {
  const off_t end = ::lseek(file_.get(), 0, SEEK_END);
  if (end < 0) throw SystemError("seek", path(), errno);
  return end;
}

void ReadFile::seekTo(std::int64_t offset) {
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) throw SystemError("seek", path(), errno);
}

std::size_t ReadFile::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(file_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw SystemError("read", path(), errno);
  }
}

void ReadFile::close() noexcept { file_.close(); }

std::optional<FileStatus> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return fromStat(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw SystemError("stat", path, errno);
}

}  // namespace tarnwick::platform

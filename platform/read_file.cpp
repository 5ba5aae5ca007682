#include "platform/read_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error.h"
#include "platform/read_at.h"

namespace tarnwick::platform {

namespace {
FileStatus fromStat(const struct stat& st) {
  return FileStatus{FileIdentity{st.st_dev, st.st_ino},
                    static_cast<std::int64_t>(st.st_size),
                    S_ISREG(st.st_mode),
                    st.st_uid,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    st.st_nlink,
                    static_cast<mode_t>(st.st_mode & 07777)};
}
}  // namespace

ReadFile ReadFile::open(const std::string& path, bool followLinks) {
  return ReadFile(FileDescriptor::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
}

FileStatus statusOf(const FileDescriptor& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw SystemError("fstat", file.path(), errno);
  return fromStat(st);
}

std::optional<OwnFile> openOwnFile(const std::string& path, int flags) {
  const int fd = openRetrying(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) throw UnsafeFileError("open", path, "is a symbolic link");
    throw SystemError("open", path, err);
  }
  OwnFile own{FileDescriptor(fd, path), {}};
  own.status = statusOf(own.file);
  if (!own.status.regular) throw UnsafeFileError("open", path, "is not a regular file");
  if (own.status.owner != ::geteuid()) {
    throw UnsafeFileError(
        "open", path,
        "owned by uid " + std::to_string(own.status.owner) + ", not by uid " + std::to_string(::geteuid()));
  }
  return own;
}

FileStatus ReadFile::status() const { return statusOf(file_); }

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

std::size_t ReadFile::readAt(std::int64_t offset, char* buffer, std::size_t size) {
  return platform::readAt(file_.get(), buffer, size, static_cast<std::uint64_t>(offset), path());
}

void ReadFile::sync() {
  if (::fsync(file_.get()) != 0) throw SystemError("fsync", path(), errno);
}

std::optional<FileStatus> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return fromStat(st);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw SystemError("stat", path, errno);
}

std::optional<std::string> readOwnedFile(const std::string& path, std::size_t maxBytes) {
  std::optional<OwnFile> own = openOwnFile(path, O_RDONLY);
  if (!own) return std::nullopt;
  ReadFile file(std::move(own->file));
  std::string content(maxBytes + 1, '\0');
  content.resize(file.readAt(0, content.data(), content.size()));
  if (content.size() > maxBytes)
    throw UnsafeFileError("read", path, "longer than " + std::to_string(maxBytes) + " bytes");
  return content;
}

std::vector<std::string> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw SystemError("opendir", path, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw SystemError("readdir", path, err);
  return names;
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SystemError("unlink", path, errno);
}

}  // namespace tarnwick::platform

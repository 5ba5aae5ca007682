#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"

namespace tarnwick::platform {

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new directory entry is durable only once the directory holding it is flushed.
void syncDirectory(const std::string& dir) {
  const FileDescriptor directory = FileDescriptor::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::fsync(directory.get()) != 0) throw SystemError("fsync", dir, errno);
}

// Cuts off the last `written` bytes that fd appended. In append mode they end at fd's offset,
// wherever another writer had moved the end of the file; a file that was shortened meanwhile
// is never lengthened.
void cutBack(int fd, std::size_t written) noexcept {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0) return;
  const off_t start = end - static_cast<off_t>(written);
  if (start < 0 || st.st_size <= start) return;
  int rc;
  do {
    rc = ::ftruncate(fd, start);
  } while (rc != 0 && errno == EINTR);
}

}  // namespace

AppendFile AppendFile::open(const std::string& path) {
  return AppendFile(FileDescriptor::open(path, O_WRONLY | O_APPEND | O_CLOEXEC));
}

void AppendFile::append(std::string_view bytes) {
  const int fd = file_.get();
  if (fd < 0) throw SystemError("write", path(), EBADF);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // write(2) returning 0 for a non-empty buffer makes no progress: treat it as a failure.
    const int err = n < 0 ? errno : EIO;
    // Never leave part of a record behind: readers rely on whole lines.
    if (done > 0) cutBack(fd, done);
    throw SystemError("write", path(), err);
  }
}

void AppendFile::sync() {
  if (file_.get() < 0) throw SystemError("fsync", path(), EBADF);
  if (::fsync(file_.get()) != 0) throw SystemError("fsync", path(), errno);
}

void AppendFile::close() noexcept { file_.close(); }

void createFileIfMissing(const std::string& path) {
  const int fd = openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw SystemError("create", path, errno);
  }
  const FileDescriptor file(fd, path);
  if (::fsync(file.get()) != 0) throw SystemError("fsync", path, errno);
  syncDirectory(parentOf(path));
}

void createDirectories(const std::string& path) {
  if (path.empty()) throw SystemError("mkdir", path, ENOENT);
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;  // "/" itself, or "a//b"
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      syncDirectory(parentOf(prefix));
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      throw SystemError("mkdir", prefix, ENOTDIR);
    }
    throw SystemError("mkdir", prefix, err);
  }
}

}  // namespace tarnwick::platform

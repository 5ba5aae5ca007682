/*
 * Creates, opens, appends to, rewrites and lists files so that records stay whole and newly
 * created entries survive a crash. Both openOwned functions create the file if needed and then
 * open it through openOwnFile, which judges the open descriptor rather than the path. Appending
 * takes back its own partial write but does not flush; a caller that needs durability calls sync
 * after append, and cutBack if that fails. Failures surface as exceptions naming the path, except
 * while cutting back, which stays silent.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/read_at.h"
#include "platform/write_all.h"

namespace tarnwick::platform {

namespace {

// A new directory entry is durable only once the directory holding it is flushed.
void syncDirectory(const std::string& dir) {
  const FileDescriptor directory = FileDescriptor::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::fsync(directory.get()) != 0) throw SystemError("fsync", dir, errno);
}

// Cuts off the last `written` bytes that fd appended. In append mode they end at fd's offset,
// wherever another writer had moved the end of the file; a file that was shortened meanwhile
// is never lengthened.
void cutBackAppended(int fd, std::size_t written) noexcept {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st = {};
  if (end < 0 || ::fstat(fd, &st) != 0) return;
  // With 30 bytes written and the offset at 130, start is 100: a file of 130 bytes is cut to 100,
  // one already down to 90 is left alone.
  const off_t start = end - static_cast<off_t>(written);
  if (start < 0 || st.st_size <= start) return;
  int rc;
  do {
    rc = ::ftruncate(fd, start);
  } while (rc != 0 && errno == EINTR);
}

// Opens our own file at path, creating it with exactly `mode` when missing; refuses what
// another user could have planted there.
FileDescriptor openOwnedFile(const std::string& path, int flags, mode_t mode) {
  createFileIfMissing(path, mode);
  std::optional<OwnFile> own = openOwnFile(path, flags);
  // The file can vanish between the two calls, and that is an error here, not an empty result.
  if (!own) throw SystemError("open", path, ENOENT);
  const int fd = own->file.get();
  if (own->status.links != 1)
    throw UnsafeFileError("open", path, "has " + std::to_string(own->status.links) + " links");
  // Clears just the write bits of group and others: 0664 becomes 0644, and 0755 is left untouched.
  if ((own->status.permissions & 022) != 0 && ::fchmod(fd, own->status.permissions & 07755) != 0)
    throw SystemError("chmod", path, errno);
  // O_NONBLOCK mattered for the open alone; clearing it from the flags read back keeps O_APPEND in
  // place.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) throw SystemError("fcntl", path, errno);
  return std::move(own->file);
}

}  // namespace

AppendFile AppendFile::openOwned(const std::string& path, mode_t mode) {
  return AppendFile(openOwnedFile(path, O_RDWR | O_APPEND, mode));
}

InPlaceFile InPlaceFile::openOwned(const std::string& path, mode_t mode) {
  // O_APPEND must stay out: on Linux, pwrite on such a descriptor appends whatever offset it is
  // given.
  return InPlaceFile(openOwnedFile(path, O_WRONLY, mode));
}

void InPlaceFile::overwrite(std::string_view bytes) {
  // The file is not shortened, so writing 3 bytes over 5 leaves the last 2 old ones in place.
  const ssize_t n = ::pwrite(file_.get(), bytes.data(), bytes.size(), 0);
  if (n < 0) throw SystemError("write", file_.path(), errno);
  // A short write is reported rather than continued, because a second call would give up the
  // single-write guarantee.
  if (static_cast<std::size_t>(n) != bytes.size()) throw SystemError("write", file_.path(), EIO);
}

void AppendFile::cutBack(std::size_t bytes) noexcept {
  // Cutting does not move the file offset, so a second call without an append in between still
  // counts from the old end.
  if (file_.get() >= 0 && bytes > 0) cutBackAppended(file_.get(), bytes);
}

void AppendFile::truncate(std::int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(file_.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw SystemError("truncate", path(), errno);
}

FileStatus AppendFile::status() const { return statusOf(file_); }

std::size_t AppendFile::readAt(std::int64_t offset, char* buffer, std::size_t size) const {
  return platform::readAt(file_.get(), buffer, size, static_cast<std::uint64_t>(offset), path());
}

void AppendFile::append(std::string_view bytes) {
  const int fd = file_.get();
  if (fd < 0) throw SystemError("write", path(), EBADF);
  try {
    writeAll(fd, bytes, path());
  } catch (const WriteError& failure) {
    // Never leave part of a record behind: readers rely on whole lines.
    if (failure.written() > 0) cutBackAppended(fd, failure.written());
    // Rethrows the original write failure, whatever became of the cut.
    throw;
  }
}

void AppendFile::sync() {
  if (file_.get() < 0) throw SystemError("fsync", path(), EBADF);
  if (::fsync(file_.get()) != 0) throw SystemError("fsync", path(), errno);
}

void createFileIfMissing(const std::string& path, mode_t mode) {
  // O_EXCL never follows a symbolic link at the last component.
  const int fd = openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    // Whatever holds the name counts, even a directory or a dangling link; judging it is left to
    // the later open.
    if (errno == EEXIST) return;
    throw SystemError("create", path, errno);
  }
  const FileDescriptor file(fd, path);
  // The umask applies to open's mode: 0644 under umask 077 would give 0600.
  if (::fchmod(file.get(), mode) != 0) throw SystemError("chmod", path, errno);
  if (::fsync(file.get()) != 0) throw SystemError("fsync", path, errno);
  syncDirectory(parentDirectory(path));
}

void createDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) throw SystemError("mkdir", path, ENOENT);
  std::size_t end = 0;
  while (end != std::string::npos) {
    // Searching from end + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b" once find
    // returns npos, which also ends the loop.
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.back() == '/') continue;  // "/" itself, or "a//b"
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // The umask may have taken bits away; the new directory gets exactly `mode`.
      const FileDescriptor made = FileDescriptor::open(prefix, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (::fchmod(made.get(), mode) != 0) throw SystemError("chmod", prefix, errno);
      syncDirectory(parentDirectory(prefix));
      continue;
    }
    // Saved because the stat below may overwrite errno.
    const int err = errno;
    struct stat st = {};
    // stat follows links, so a symbolic link to a directory passes as an existing directory.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      throw SystemError("mkdir", prefix, ENOTDIR);
    }
    throw SystemError("mkdir", prefix, err);
  }
}

std::optional<OwnFile> openOwnFile(const std::string& path, int flags) {
  const int fd = openRetrying(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) throw UnsafeFileError("open", path, "is a symbolic link");
    throw SystemError("open", path, err);
  }
  // Owning the descriptor before the checks means that a throw from them closes it.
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

std::optional<std::string> readOwnedFile(const std::string& path, std::size_t maxBytes) {
  std::optional<OwnFile> own = openOwnFile(path, O_RDONLY);
  if (!own) return std::nullopt;
  // The extra byte reveals an oversized file: with a limit of 100, reading 101 bytes proves it too
  // long, without relying on the size reported earlier.
  std::string content(maxBytes + 1, '\0');
  content.resize(readAt(own->file.get(), content.data(), content.size(), 0, path));
  if (content.size() > maxBytes)
    throw UnsafeFileError("read", path, "longer than " + std::to_string(maxBytes) + " bytes");
  return content;
}

std::vector<std::string> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw SystemError("opendir", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw SystemError("readdir", path, err);
  return names;
}

void removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SystemError("unlink", path, errno);
}

}  // namespace tarnwick::platform

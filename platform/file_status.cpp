/*
 * Turns the kernel's stat data into a FileStatus, from an open descriptor or from a path; both go
 * through fromStat, so the two results can be compared field by field.
 */
#include "platform/file_status.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/error.h"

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

FileStatus statusOf(const FileDescriptor& file) {
  struct stat st = {};
  if (::fstat(file.get(), &st) != 0) throw SystemError("fstat", file.path(), errno);
  return fromStat(st);
}

std::optional<FileStatus> statPath(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) == 0) return fromStat(st);
  // ENOTDIR means that a parent component is not a directory, so nothing can exist at path either.
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw SystemError("stat", path, errno);
}

}  // namespace tarnwick::platform

/*
 * Writes the bytes to a randomly named hidden file in the target's directory and renames it over
 * the target. Staying in one directory keeps both names on one file system, as rename requires.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/hex.h"
#include "platform/path.h"
#include "platform/write_all.h"

namespace tarnwick::platform {

namespace {

// getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from got
// until all six are filled.
std::string randomSuffix() {
  std::uint8_t bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError("getrandom", "", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return hex(bytes, sizeof bytes);
}

}  // namespace

void replaceFileAtomically(const std::string& path, std::string_view bytes, ReplaceOptions options) {
  const std::string directory = parentDirectory(path);
  const std::string base = baseName(path);

  FileDescriptor file;
  // Only a name already taken is tried again, with a fresh suffix: attempts 0 to 16 make at most
  // 17 names before EEXIST is thrown.
  for (int attempt = 0; file.get() < 0; ++attempt) {
    std::string temp = (directory == "/" ? "" : directory) + "/." + base + "." + randomSuffix();
    const int fd = openRetrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd >= 0) {
      file = FileDescriptor(fd, std::move(temp));
    } else if (errno != EEXIST || attempt >= 16) {
      throw SystemError("open", temp, errno);
    }
  }
  const std::string temp = file.path();

  try {
    // The umask may have removed bits at open: 0666 under umask 022 gives 0644. fchmod sets the
    // requested mode.
    if (::fchmod(file.get(), options.mode) < 0) throw SystemError("chmod", temp, errno);
    writeAll(file.get(), bytes, temp);
    if (options.durable && ::fsync(file.get()) < 0) throw SystemError("fsync", temp, errno);
    // Closed before the rename, so that an error reported only by close still leaves the target
    // alone.
    if (const int error = file.close(); error != 0) throw SystemError("close", temp, error);
    if (::rename(temp.c_str(), path.c_str()) < 0) throw SystemError("rename " + temp + " to", path, errno);
  } catch (...) {
    file.close();
    ::unlink(temp.c_str());
    throw;
  }

  if (!options.durable) return;
  // The rename itself must survive a crash too.
  const FileDescriptor directoryFile = FileDescriptor::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (::fsync(directoryFile.get()) < 0) throw SystemError("fsync", directory, errno);
}

}  // namespace tarnwick::platform

/*
 * Gives plain and gzip files one reading interface. The name decides the form once, in open; after
 * that, the methods that differ branch on whether a gzip stream exists. Offsets count bytes of the
 * content, so for a compressed file they are decompressed bytes, while status still describes the
 * file on disk. Checking a position or taking the head of a compressed file moves the same stream
 * that read uses, so a caller must seek again before reading on.
 */
#include "santa_log/log_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/error.h"

namespace tarnwick {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Owns the zlib stream and, through it, the duplicated descriptor, which gzclose_r closes too.
struct LogFile::Gzip {
  gzFile stream = nullptr;
  ~Gzip() {
    if (stream) ::gzclose_r(stream);
  }
};

bool LogFile::unreadableCompression(std::string_view name) {
  for (std::string_view packed : {".bz2", ".xz", ".zst", ".lz4", ".lzma", ".Z", ".zip", ".lz", ".br"}) {
    if (endsWith(name, packed)) return true;
  }
  return false;
}

LogFile LogFile::open(const std::string& path, platform::Links links) {
  LogFile file(platform::ReadFile::open(path, links));
  if (!endsWith(path, ".gz")) return file;
  // zlib closes the descriptor it reads; ours stays open for the file's status.
  const int fd = ::fcntl(file.file_.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw platform::SystemError("dup", path, errno);
  file.gzip_ = std::make_unique<Gzip>();
  file.gzip_->stream = ::gzdopen(fd, "rb");
  // The duplicate has no owner until gzdopen succeeds, so a failure closes it by hand; the
  // destructor skips a null stream.
  if (file.gzip_->stream == nullptr) {
    ::close(fd);
    throw platform::SystemError("open", path, ENOMEM);
  }
  return file;
}

LogFile::LogFile(platform::ReadFile file) : file_(std::move(file)) {}
LogFile::LogFile(LogFile&&) noexcept = default;
LogFile& LogFile::operator=(LogFile&&) noexcept = default;
LogFile::~LogFile() = default;

void LogFile::seekTo(std::int64_t offset) {
  if (!gzip_) {
    file_.seekTo(offset);
    return;
  }
  if (::gzseek(gzip_->stream, static_cast<z_off_t>(offset), SEEK_SET) < 0) {
    int code = 0;
    const char* message = ::gzerror(gzip_->stream, &code);
    throw platform::UnsafeFileError("read", path(), std::string("not gzip data: ") + message);
  }
}

std::size_t LogFile::read(char* buffer, std::size_t size) {
  if (!gzip_) return file_.read(buffer, size);
  // gzread returns its count as an int, hence the cap; a shorter read is fine, as readFully loops.
  const int n = ::gzread(gzip_->stream, buffer, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  int code = Z_OK;
  const char* message = ::gzerror(gzip_->stream, &code);
  // A count of 0 alone is ambiguous: only with Z_OK is it the real end of the content.
  if (n < 0 || (n == 0 && code != Z_OK)) {
    if (code == Z_ERRNO) throw platform::SystemError("read", path(), errno);
    // Z_BUF_ERROR: the stream stops before its end, as while gzip still writes it.
    throw platform::UnsafeFileError("read", path(), std::string("gzip data ends early or is damaged: ") + message);
  }
  return static_cast<std::size_t>(n);
}

std::size_t LogFile::readFully(char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = read(buffer + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::size_t LogFile::readAt(std::int64_t offset, char* buffer, std::size_t size) {
  return file_.readAt(offset, buffer, size);
}

std::int64_t LogFile::seekToEnd() { return file_.seekToEnd(); }

LogFile::Holds LogFile::holds(const ReadPosition& at) {
  // Keeps the read inside the array and its start at 0 or later: offset 10 with a tail of 20 would
  // begin at -10.
  if (at.tailLength > ReadPosition::tailBytes || at.tailLength > at.offset) return Holds::no;
  char bytes[ReadPosition::tailBytes + 1];
  const std::int64_t from = at.offset - at.tailLength;
  std::size_t got = 0;
  bool beyond = false;
  if (!gzip_) {
    const std::int64_t size = status().size;
    if (size < at.offset) return Holds::no;
    got = readAt(from, bytes, at.tailLength);
    beyond = size > at.offset;
  } else {
    seekTo(from);
    // The size on disk says nothing about the content's length, so one extra byte is requested
    // instead. With a tail of 50, getting 51 means more follows; the extra byte is then dropped so
    // that the hash covers just the tail.
    got = readFully(bytes, at.tailLength + 1);
    beyond = got > at.tailLength;
    if (beyond) --got;
  }
  if (got != at.tailLength) return Holds::no;
  TailHash hash;
  hash.add(std::string_view(bytes, got));
  if (hash.value() != at.tailHash) return Holds::no;
  return beyond ? Holds::beyond : Holds::upTo;
}

std::string LogFile::head(std::size_t size) {
  std::string bytes(size, '\0');
  if (gzip_) {
    seekTo(0);
    bytes.resize(readFully(bytes.data(), size));
  } else {
    bytes.resize(readAt(0, bytes.data(), size));
  }
  // Kept for every rotated file beside santa.log: only what was read.
  bytes.shrink_to_fit();
  return bytes;
}

}  // namespace tarnwick

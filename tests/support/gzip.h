// gzip data as logrotate's compress leaves it, for tests of rotated logs.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace tarnwick::testing {

// `text` in the gzip format; `modified` (seconds since the epoch) goes into the header, as
// gzip keeps the time of the file it compresses. Throws std::runtime_error on failure.
inline std::string gzipped(std::string_view text, unsigned long modified = 0) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  gz_header header{};
  header.time = modified;
  header.os = 3;
  deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// Compresses the file as gzip does: path.gz holds its content and its time, and path is gone.
inline void gzipFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("stat " + path + " failed");
  writeFile(path + ".gz", gzipped(readFile(path), static_cast<unsigned long>(status.st_mtime)));
  std::filesystem::remove(path);
}

}  // namespace tarnwick::testing

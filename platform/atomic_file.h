// Whole-file replacement that never leaves a reader with a partial file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarnwick::platform {

struct ReplaceOptions {
  mode_t mode = 0644;  // exactly, whatever the umask
  // Flush the new file and the directory. Without, a crash of the process still leaves path
  // whole (old or new); only a crash of the machine may bring back the old content.
  bool durable = true;
};

// Writes bytes to a new file beside path (created exclusively, never through a symbolic
// link), renames it over path (a link at path is replaced, not followed) and, when durable,
// flushes the file before and the directory after. path then holds either its old content
// or bytes, whole. On failure the new file is removed and path is untouched. Throws
// SystemError.
void replaceFileAtomically(const std::string& path, std::string_view bytes, ReplaceOptions options = {});

}  // namespace tarnwick::platform

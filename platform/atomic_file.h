// Whole-file replacement that never leaves a reader with a partial file.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

// Writes bytes to a new file beside path (created exclusively, mode 0666 less the
// umask), flushes it to stable storage, renames it over path and flushes the
// directory. path then holds either its old content or bytes, whole. On failure
// the new file is removed and path is untouched. Throws SystemError.
void replaceFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace tarnwick::platform

// Lexical operations on path names: nothing here touches the file system.
#pragma once

#include <string>

namespace tarnwick::platform {

// The directory that holds `path`: "." for a bare name, "/" for an entry of the root.
std::string parentDirectory(const std::string& path);

// The last component of `path`: everything after its last slash.
std::string baseName(const std::string& path);

}  // namespace tarnwick::platform

// Operating-system failures, described so that an administrator can act on them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// what() reads "<operation> <path>: <reason>", e.g.
// "open /var/db/santa/santa.log: No such file or directory".
class SystemError : public std::runtime_error {
 public:
  SystemError(std::string_view operation, std::string_view path, int errnum);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// A file that is there but must not be used, for a reason of ours (a symbolic link, another
// owner): what() reads "<operation> <path>: <reason>".
class UnsafeFileError : public std::runtime_error {
 public:
  UnsafeFileError(std::string_view operation, std::string_view path, std::string_view reason);
};

// The system's text for an errno value ("No such file or directory").
std::string reasonText(int errnum);

}  // namespace tarnwick::platform

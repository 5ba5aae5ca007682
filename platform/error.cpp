/*
 * Composes exception messages from an operation, a path and a reason, turning errno values into
 * words with the thread-safe strerror_r.
 */
#include "platform/error.h"

#include <cstring>

namespace tarnwick::platform {

namespace {
std::string describe(std::string_view operation, std::string_view path, int errnum) {
  std::string text(operation);
  // An empty path leaves out its space as well: "eventfd" with EMFILE reads "eventfd: Too many
  // open files".
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reasonText(errnum);
  return text;
}
}  // namespace

SystemError::SystemError(std::string_view operation, std::string_view path, int errnum)
    : std::runtime_error(describe(operation, path, errnum)), code_(errnum) {}

UnsafeFileError::UnsafeFileError(std::string_view operation, std::string_view path, std::string_view reason)
    : std::runtime_error(std::string(operation) + " " + std::string(path) + ": " + std::string(reason)) {}

// The text is copied into the returned string before the local buffer goes away.
std::string reasonText(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace tarnwick::platform

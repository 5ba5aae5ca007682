#include "daemon/self_report.h"

#include <time.h>

#include <cctype>
#include <ctime>
#include <utility>

#include "daemon/product.h"

namespace tarnwick {

namespace {

std::string localTime(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  char text[64];
  // strftime returns 0 when the result does not fit, and the buffer's contents are then
  // unspecified, so text must not be used.
  if (::localtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts) == 0) {
    return "?";
  }
  return text;
}

// The reading position and the count, as both lines and the status give them.
std::string progress(const WorkerStatus& status) {
  std::string text;
  // Tested first, so a missing log is reported even if status.reading still names a file.
  if (status.santaLogMissing) {
    text = "waiting for " + std::string(product::santaLogPath) + ", which is missing";
  } else if (status.reading.empty()) {
    text = "opening " + std::string(product::santaLogPath);
  } else {
    text = "reading " + status.reading + " at offset " + std::to_string(status.offset);
  }
  return text + "; " + std::to_string(status.eventsWritten) + " events written to " +
         std::string(product::accessLogPath) + " since start";
}

// The service manager takes one assignment per line: a line feed in a file name or an error's
// text would end it.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::string startLine(std::string_view version, const std::string& admission) {
  return "TarnwickHelper " + std::string(version) + " started: follows " + std::string(product::santaLogPath) +
         " into " + std::string(product::accessLogPath) + " (read position in " + std::string(product::accessLogPath) +
         ".position), stores client policies in " + std::string(product::policyFilePath) + ", serves " +
         std::string(product::busName) + " on the system bus; " + admission;
}

std::string stopLine(std::string_view signalName, const WorkerStatus& status) {
  return "TarnwickHelper stopping on " + std::string(signalName) + ": " + progress(status);
}

std::string statusText(const WorkerStatus& status) {
  std::string text = progress(status);
  // progress() starts with a word in every case, so text[0] exists. toupper needs a value in
  // unsigned char's range, hence the inner cast.
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  // Appended before oneLine() runs, so breaks in the error are replaced too: a line feed between
  // "disk" and "full" gives "disk full".
  if (!status.lastError.empty()) text += "; last error at " + localTime(status.lastErrorAt) + ": " + status.lastError;
  return oneLine(std::move(text));
}

}  // namespace tarnwick

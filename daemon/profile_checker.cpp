/*
 * Runs the profiles tool and looks for Santa's markers in what it prints. checkSantaProfile()
 * chains the steps: runProfilesCommand() yields the listing or throws ProfileCheckError, and
 * containsSantaProfile() searches it. A failure becomes a log line and false, so the caller cannot
 * tell a failed run from a profile that is not there.
 */
#include "daemon/profile_checker.h"

#include "platform/log_service.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace tarnwick {

std::string_view toString(ProfileError error) noexcept {
  switch (error) {
    case ProfileError::commandExecutionFailed: return "commandExecutionFailed";
    case ProfileError::noOutput: return "noOutput";
  }
  return "commandExecutionFailed";
}

ProfileCheckError::ProfileCheckError(ProfileError error)
    : std::runtime_error(std::string(toString(error))), error_(error) {}

ProfileChecker::ProfileChecker(platform::ProcessRunner& runner, std::string commandPath)
    : runner_(runner), command_(std::move(commandPath)) {}

std::string ProfileChecker::runProfilesCommand() {
  platform::ProcessResult result;
  try {
    result = runner_.run(command_, {"list", "-all", "-verbose"});
  } catch (const std::exception&) {
    // The system's reason is not kept: the caller only learns that the run failed.
    throw ProfileCheckError(ProfileError::commandExecutionFailed);
  }
  // Empty output is valid UTF-8 and passes; it then counts as a listing without a marker.
  if (!platform::isValidUtf8(result.output)) throw ProfileCheckError(ProfileError::commandExecutionFailed);
  // A member of a local is not moved implicitly on return, so without std::move the listing would
  // be copied.
  return std::move(result.output);
}

bool ProfileChecker::containsSantaProfile(std::string_view output) noexcept {
  // Either marker is enough, wherever it stands in the listing.
  return output.find(santaMarker) != std::string_view::npos || output.find(profileMarker) != std::string_view::npos;
}

bool ProfileChecker::checkSantaProfile() {
  std::string output;
  try {
    output = runProfilesCommand();
  } catch (const ProfileCheckError& e) {
    LogService::error("Error: " + std::string(toString(e.error())));
    return false;
  } catch (const std::exception&) {
    LogService::error("Error: " + std::string(toString(ProfileError::commandExecutionFailed)));
    return false;
  }
  LogService::debug("checkSantaProfile: " + output);
  return containsSantaProfile(output);
}

}  // namespace tarnwick

// Whether a configuration profile for Santa is installed, by the profiles tool's listing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick {

namespace platform {
class ProcessRunner;
}

enum class ProfileError {
  commandExecutionFailed,  // the tool could not be run or its output could not be used
  noOutput,                // output that is not text; reported as commandExecutionFailed
};

// "commandExecutionFailed", "noOutput": the form log lines show.
std::string_view toString(ProfileError error) noexcept;

// How a ProfileError is thrown.
class ProfileCheckError : public std::runtime_error {
 public:
  explicit ProfileCheckError(ProfileError error);
  ProfileError error() const noexcept { return error_; }

 private:
  ProfileError error_;
};

class ProfileChecker {
 public:
  static constexpr std::string_view santaMarker = "com.google.santa";
  static constexpr std::string_view profileMarker = "3b7e91c4-5a2d-4f08-9c6e-1d2f7a84b05e";

  // Runs commandPath (the profiles tool) with runner.
  ProfileChecker(platform::ProcessRunner& runner, std::string commandPath);

  // The tool's standard output (valid UTF-8, possibly empty); its exit status does
  // not matter. Throws ProfileCheckError(commandExecutionFailed).
  std::string runProfilesCommand();
  static bool containsSantaProfile(std::string_view output) noexcept;
  // Never throws: a failed run is logged and answers false.
  bool checkSantaProfile();

 private:
  platform::ProcessRunner& runner_;
  std::string command_;
};

}  // namespace tarnwick

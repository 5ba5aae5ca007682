// A process runner that runs nothing: it records each call and answers with the output and
// status it was given, or fails to launch or to read, as told.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace tarnwick::testing {

class FakeProcessRunner : public platform::ProcessRunner {
 public:
  enum class Mode { output, launchFails, readFails };
  Mode mode = Mode::output;
  std::string output;
  int status = 0;
  std::vector<std::vector<std::string>> calls;

  platform::ProcessResult run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    if (mode == Mode::launchFails) throw platform::LaunchError("posix_spawn", program, ENOENT);
    if (mode == Mode::readFails) throw platform::SystemError("read output of", program, EIO);
    return {output, status};
  }
};

}  // namespace tarnwick::testing

// Running a program and collecting what it writes to standard output.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tarnwick::platform {

struct ProcessResult {
  std::string output;  // every byte the program wrote to standard output
  int status = 0;      // as from waitpid
};

// The program could not be started (missing, not executable, no resources).
class LaunchError : public SystemError {
 public:
  using SystemError::SystemError;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs program (an absolute path, not searched in PATH) with args as argv[1..],
  // reading its standard output to the end while it runs, then waits for it.
  // Standard input and error, the environment and the working directory are the
  // caller's; the child gets no other descriptor. Throws LaunchError when the program
  // cannot be started, SystemError when reading or waiting fails.
  virtual ProcessResult run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// posix_spawn with a pipe for standard output.
class SpawnProcessRunner : public ProcessRunner {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args) override;
};

// The runner the daemon uses.
ProcessRunner& systemProcessRunner();

}  // namespace tarnwick::platform

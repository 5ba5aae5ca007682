// The two requests a client can make, each answered with one Boolean.
#pragma once

#include <string>
#include <string_view>

#include "daemon/product.h"
#include "platform/bus.h"

namespace tarnwick {

namespace platform {
class ProcessRunner;
}

class TarnwickService {
 public:
  // Where the operations act. The daemon uses the defaults; tests point them elsewhere.
  struct Environment {
    std::string policyFile = std::string(product::policyFilePath);
    std::string profilesCommand = std::string(product::profilesCommand);
    platform::ProcessRunner* runner = nullptr;  // nullptr: the system's runner
  };

  TarnwickService() = default;
  explicit TarnwickService(Environment environment) : environment_(std::move(environment)) {}

  // Each operation calls reply exactly once, before it returns.
  // Stores policy, byte for byte, as the policy file; replies whether it did.
  void saveFileAccessPolicy(const std::string& policy, const platform::BoolReply& reply);
  // Replies whether the profiles listing names Santa's profile.
  void isSantaProfileInstalled(const platform::BoolReply& reply);

 private:
  Environment environment_;
};

}  // namespace tarnwick

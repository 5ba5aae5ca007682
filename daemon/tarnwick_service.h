// The two requests a client can make, each answered with one Boolean.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "daemon/product.h"

namespace tarnwick {

namespace platform {
class ProcessRunner;
}

class TarnwickService {
 public:
  // One-shot: called exactly once per request, before the request returns.
  using Reply = std::function<void(bool)>;

  // Where the operations act. The daemon uses the defaults; tests point them elsewhere.
  struct Environment {
    std::string policyFile = std::string(product::policyFilePath);
    std::string profilesCommand = std::string(product::profilesCommand);
    platform::ProcessRunner* runner = nullptr;  // nullptr: the system's runner
  };

  TarnwickService() = default;
  explicit TarnwickService(Environment environment) : environment_(std::move(environment)) {}

  // Stores policy, byte for byte, as the policy file; replies whether it did.
  void saveFileAccessPolicy(const std::string& policy, const Reply& reply);
  // Replies whether the profiles listing names Santa's profile.
  void isSantaProfileInstalled(const Reply& reply);

 private:
  Environment environment_;
};

}  // namespace tarnwick

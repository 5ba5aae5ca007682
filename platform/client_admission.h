// Admission of bus clients on Linux: the client must hold the dedicated client group
// (given to it by a setgid executable, recorded by the kernel when it connected) and
// the executable it runs must carry a code signature that satisfies the requirement.
// The process judged is the one the bus's process handle names when the bus gives one
// (ProcessFD); otherwise the one that holds the reported process ID when the check starts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/admission_check.h"
#include "platform/code_signature.h"
#include "platform/refusal_log.h"

namespace tarnwick::platform {

// Judges a verified signer: nothing when it satisfies the requirement, else why not. It runs
// last before the check that the process is still the one whose executable was verified.
using RequirementCheck = std::function<std::optional<std::string>(const SignerFacts&)>;

class ClientAdmission : public AdmissionCheck {
 public:
  struct Options {
    RequirementCheck requirement;
    // Root certificates that client signatures must chain to.
    std::string anchorsPath;
    // The client group by name (resolved at each check) or, for tests, by number.
    std::string groupName;
    std::optional<gid_t> groupId;
    // Anchor files in tests live in temporary directories; production checks ownership.
    TrustAnchors::OwnerCheck anchorOwnerCheck = TrustAnchors::OwnerCheck::rootOwned;
    // How repeated refusals are summed up rather than logged one by one.
    RefusalLog::Options refusalLog;
  };

  explicit ClientAdmission(Options options);
  // Refusals are logged through LogService::error: the first of a kind (user, executable,
  // reason) in full, its repeats summed up (RefusalLog).
  bool admit(const ClientCredentials& client) override;

 private:
  // Why a client is refused, and the process that its log line names.
  struct Refusal {
    std::optional<pid_t> pid;
    std::string executable = "unknown executable";
    std::string reason;
  };
  // Nothing when the client may be served. Throws when no verdict can be reached now.
  std::optional<Refusal> refusal(const ClientCredentials& client) const;
  Options options_;
  RefusalLog refusals_;
};

}  // namespace tarnwick::platform

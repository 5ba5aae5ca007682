/*
 * Turns a requirement text into an admission check. The text is parsed once, and the result is
 * wrapped in a callback that returns nothing to accept a signer or a reason to refuse it;
 * ClientAdmission receives that callback with the completed options. A parse error does not reach
 * the caller: it yields a check whose callback gives the same reason for each signer.
 */
#include "daemon/admission_policy.h"

#include <memory>
#include <optional>
#include <string>

#include "daemon/code_requirement.h"
#include "daemon/product.h"
#include "platform/log_service.h"

namespace tarnwick {

std::unique_ptr<platform::AdmissionCheck> makeCodeSigningAdmissionCheck(std::string_view requirementText,
                                                                        platform::ClientAdmission::Options options) {
  if (options.anchorsPath.empty()) options.anchorsPath = product::codeSigningAnchorsPath;
  if (options.groupName.empty()) options.groupName = product::clientGroupName;
  try {
    auto shared = std::make_shared<CodeRequirement>(CodeRequirement::parse(requirementText));
    // The closure shares ownership of the parsed requirement, which therefore lives as long as the
    // check that uses it.
    options.requirement = [shared](const platform::SignerFacts& signer) -> std::optional<std::string> {
      const auto evaluation = shared->evaluate(signer);
      if (evaluation.satisfied) return std::nullopt;
      return evaluation.explanation();
    };
  } catch (const CodeRequirementError& error) {
    // Fail closed: a requirement that cannot be read admits nobody.
    const std::string reason = std::string("the code-signing requirement does not parse, ") + error.what();
    LogService::error("No client will be admitted: " + reason);
    options.requirement = [reason](const platform::SignerFacts&) -> std::optional<std::string> { return reason; };
  }
  return std::make_unique<platform::ClientAdmission>(std::move(options));
}

}  // namespace tarnwick

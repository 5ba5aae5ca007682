// The daemon's production admission check: the client group and the code signature.
#include <exception>
#include <string>

#include "daemon/admission_choice.h"
#include "daemon/admission_policy.h"
#include "daemon/product.h"
#include "platform/trust_anchors.h"

namespace tarnwick {

std::unique_ptr<platform::AdmissionCheck> makeClientAdmissionCheck() {
  return makeCodeSigningAdmissionCheck(product::clientCodeSigningRequirement);
}

// The anchors file is read afresh at every admission; this is how it stands at start.
std::string describeClientAdmission() {
  const std::string path(product::codeSigningAnchorsPath);
  try {
    const auto anchors = platform::TrustAnchors::load(path, platform::TrustAnchors::OwnerCheck::rootOwned);
    if (anchors.size() == 1) return "admits signed clients whose signers chain to the root certificate in " + path;
    return "admits signed clients whose signers chain to one of the " + std::to_string(anchors.size()) +
           " root certificates in " + path;
  } catch (const std::exception& e) {
    return "no client will be admitted until " + path + " holds the root certificates of their signers (" + e.what() +
           ")";
  }
}

}  // namespace tarnwick

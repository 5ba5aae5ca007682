// The daemon's production admission check: the client group and the code signature.
#include "daemon/admission_policy.h"
#include "daemon/code_requirement.h"
#include "daemon/service_startup.h"

namespace tarnwick {

std::unique_ptr<platform::AdmissionCheck> makeClientAdmissionCheck() {
  return makeCodeSigningAdmissionCheck(clientCodeSigningRequirement);
}

}  // namespace tarnwick

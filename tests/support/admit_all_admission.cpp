// The admission check of the test build of the daemon: every client is admitted, so
// that tests of the service do not depend on code signing.
#include <memory>
#include <string>

#include "daemon/admission_choice.h"

namespace tarnwick {

namespace {

class AdmitAll : public platform::AdmissionCheck {
 public:
  bool admit(const platform::ClientCredentials&) override { return true; }
};

}  // namespace

std::unique_ptr<platform::AdmissionCheck> makeClientAdmissionCheck() { return std::make_unique<AdmitAll>(); }

std::string describeClientAdmission() { return "admits every client (the test build)"; }

}  // namespace tarnwick

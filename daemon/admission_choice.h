// Which admission check this build of the daemon applies to clients, chosen at link time:
// the daemon links production_admission.cpp, the test build of the daemon one that admits
// every client.
#pragma once

#include <memory>
#include <string>

#include "platform/admission_check.h"

namespace tarnwick {

std::unique_ptr<platform::AdmissionCheck> makeClientAdmissionCheck();
// What the check says of the clients it will admit, for the start line.
std::string describeClientAdmission();

}  // namespace tarnwick

// The daemon's admission of clients: the client group, the anchors file and a code-signing
// requirement.
#pragma once

#include <memory>
#include <string_view>

#include "platform/client_admission.h"

namespace tarnwick {

// A check that admits only clients satisfying `requirementText`. When the text does not
// parse, logs so at once and refuses every client, saying why each time. Options left
// empty take the daemon's: the fixed anchor file and group.
std::unique_ptr<platform::AdmissionCheck> makeCodeSigningAdmissionCheck(
    std::string_view requirementText, platform::ClientAdmission::Options options = {});

}  // namespace tarnwick

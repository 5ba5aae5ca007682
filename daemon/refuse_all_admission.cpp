// Until clients can be recognised by their code signature, nobody is admitted.
#include <memory>
#include <string>

#include "daemon/log_service.h"
#include "daemon/service_startup.h"

namespace tarnwick {

namespace {

class RefuseAll : public platform::AdmissionCheck {
 public:
  bool admit(const platform::ClientCredentials& client) override {
    std::string text = "Client " + client.busName;
    if (client.pid) text += " (pid " + std::to_string(*client.pid) + ")";
    LogService::error(text + " refused: no client admission check is configured in this build");
    return false;
  }
};

}  // namespace

std::unique_ptr<platform::AdmissionCheck> makeClientAdmissionCheck() { return std::make_unique<RefuseAll>(); }

}  // namespace tarnwick

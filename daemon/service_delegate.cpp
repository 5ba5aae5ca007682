#include "daemon/service_delegate.h"

#include "platform/log_service.h"

namespace tarnwick {

namespace {

// Carries bus calls to one connection's TarnwickService.
class ExportedService : public platform::ExportedObject {
 public:
  explicit ExportedService(TarnwickService::Environment environment) : service_(std::move(environment)) {}

  void call(const std::string& method, const std::vector<std::string>& args, platform::BoolReply reply) override {
    if (method == saveFileAccessPolicyMethod && args.size() == 1) {
      service_.saveFileAccessPolicy(args[0], reply);
    } else if (method == isSantaProfileInstalledMethod && args.empty()) {
      service_.isSantaProfileInstalled(reply);
    }
    // Anything else is left unanswered here; the listener answers it with an error.
  }

 private:
  TarnwickService service_;
};

}  // namespace

platform::BusInterface tarnwickServiceProtocol() {
  platform::BusInterface iface;
  iface.busName = serviceBusName;
  iface.objectPath = serviceObjectPath;
  iface.interfaceName = serviceInterfaceName;
  iface.methods.push_back({std::string(saveFileAccessPolicyMethod), {"policy"}, "result"});
  iface.methods.push_back({std::string(isSantaProfileInstalledMethod), {}, "result"});
  return iface;
}

std::unique_ptr<platform::ExportedObject> ServiceDelegate::accept(const platform::ClientCredentials&) {
  LogService::debug("ServiceDelegate listener fired");
  return std::make_unique<ExportedService>(environment_);
}

}  // namespace tarnwick

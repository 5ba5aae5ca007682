#include "daemon/service_delegate.h"

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

#include "daemon/product.h"
#include "platform/log_service.h"

namespace tarnwick {

namespace {

// What one admitted connection's calls are served with: its own TarnwickService.
struct ExportedService : platform::ExportedObject {
  explicit ExportedService(TarnwickService::Environment environment) : service(std::move(environment)) {}
  TarnwickService service;
};

// The object of a connection this delegate accepted.
TarnwickService& serviceOf(platform::ExportedObject& object) { return dynamic_cast<ExportedService&>(object).service; }

void saveFileAccessPolicy(platform::ExportedObject& object, const std::vector<std::string>& args,
                          const platform::BoolReply& reply) {
  serviceOf(object).saveFileAccessPolicy(args[0], reply);
}

void isSantaProfileInstalled(platform::ExportedObject& object, const std::vector<std::string>&,
                             const platform::BoolReply& reply) {
  serviceOf(object).isSantaProfileInstalled(reply);
}

const sd_bus_vtable protocol[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS("SaveFileAccessPolicy", SD_BUS_ARGS("s", policy), SD_BUS_RESULT("b", result),
                            platform::BusListener::serve<saveFileAccessPolicy>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_ARGS("IsSantaProfileInstalled", SD_BUS_NO_ARGS, SD_BUS_RESULT("b", result),
                            platform::BusListener::serve<isSantaProfileInstalled>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

platform::BusInterface tarnwickServiceProtocol() {
  return {std::string(product::busName), std::string(product::objectPath), std::string(product::interfaceName),
          protocol};
}

// The credentials play no part here; admission is a separate check given to the listener.
std::unique_ptr<platform::ExportedObject> ServiceDelegate::accept(const platform::ClientCredentials&) {
  LogService::debug("ServiceDelegate listener fired");
  return std::make_unique<ExportedService>(environment_);
}

}  // namespace tarnwick

// The daemon's face on the bus: the interface clients call, and the delegate that
// gives every admitted connection its own TarnwickService.
#pragma once

#include <memory>

#include "daemon/tarnwick_service.h"
#include "platform/bus.h"

namespace tarnwick {

// TarnwickServiceProtocol on the bus under the product's names, one row per method: SaveFileAccessPolicy(s policy) ->
// (b result), IsSantaProfileInstalled() -> (b result), served by the connection's
// TarnwickService (the object ServiceDelegate makes).
platform::BusInterface tarnwickServiceProtocol();

class ServiceDelegate : public platform::ConnectionDelegate {
 public:
  ServiceDelegate() = default;
  // Tests hand every connection's service another environment.
  explicit ServiceDelegate(TarnwickService::Environment environment) : environment_(std::move(environment)) {}

  // Logs "ServiceDelegate listener fired" and exports a new TarnwickService.
  std::unique_ptr<platform::ExportedObject> accept(const platform::ClientCredentials& client) override;

 private:
  TarnwickService::Environment environment_;
};

}  // namespace tarnwick

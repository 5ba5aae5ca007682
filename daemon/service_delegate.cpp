/*
 * Describes the bus interface as a table of methods and gives each accepted connection an object
 * to serve them. accept() wraps a new TarnwickService in an ExportedService; a call's handler gets
 * that object back as an ExportedObject, and serviceOf() casts it to reach the service. An object
 * of another type makes the cast throw std::bad_cast.
 */
#include "daemon/service_delegate.h"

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

using Args = std::vector<std::string>;

}  // namespace

platform::BusInterface tarnwickServiceProtocol() {
  return {std::string(product::busName),
          std::string(product::objectPath),
          std::string(product::interfaceName),
          {
              {"SaveFileAccessPolicy",
               "s",
               {"policy"},
               "b",
               "result",
               [](platform::ExportedObject& object, const Args& args, platform::BoolReply reply) {
                 // args[0] is read without a size check: it relies on the "s" signature above,
                 // which declares exactly one string. The result travels through reply, not a
                 // return value.
                 serviceOf(object).saveFileAccessPolicy(args[0], reply);
               }},
              {"IsSantaProfileInstalled",
               "",
               {},
               "b",
               "result",
               [](platform::ExportedObject& object, const Args&, platform::BoolReply reply) {
                 serviceOf(object).isSantaProfileInstalled(reply);
               }},
          }};
}

// The credentials play no part here; admission is a separate check given to the listener.
std::unique_ptr<platform::ExportedObject> ServiceDelegate::accept(const platform::ClientCredentials&) {
  LogService::debug("ServiceDelegate listener fired");
  return std::make_unique<ExportedService>(environment_);
}

}  // namespace tarnwick

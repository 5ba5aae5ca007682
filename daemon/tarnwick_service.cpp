#include "daemon/tarnwick_service.h"

#include <exception>

#include "daemon/profile_checker.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/log_service.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace tarnwick {

void TarnwickService::saveFileAccessPolicy(const std::string& policy, const platform::BoolReply& reply) {
  LogService::debug("TarnwickService saveFileAccessPolicy fired");
  const std::string& file = environment_.policyFile;
  try {
    platform::createDirectories(platform::parentDirectory(file));
    platform::replaceFileAtomically(file, policy);
  } catch (const std::exception& e) {
    LogService::error(std::string("Error writing to file: ") + e.what());
    reply(false);
    return;
  }
  reply(true);
  LogService::debug("Success writing to file: " + std::to_string(platform::graphemeCount(policy)) + " chars");
}

void TarnwickService::isSantaProfileInstalled(const platform::BoolReply& reply) {
  LogService::debug("TarnwickService isSantaProfileInstalled fired");
  platform::ProcessRunner& runner =
      environment_.runner != nullptr ? *environment_.runner : platform::systemProcessRunner();
  bool installed = ProfileChecker(runner, environment_.profilesCommand).checkSantaProfile();
  reply(installed);
  LogService::debug(std::string("TarnwickService isSantaProfileInstalled returned ") + (installed ? "true" : "false"));
}

}  // namespace tarnwick

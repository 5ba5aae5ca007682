#include "santa_log/access_log_writer.h"

#include <exception>
#include <string>

#include "platform/log_service.h"
#include "santa_log/entry_json.h"

namespace tarnwick {

void writeEntry(const FileAccessLogEntry& entry, platform::AppendFile& output) {
  try {
    std::string record;
    record.reserve(512);
    encodeJson(entry, record);
    record += '\n';
    // Object and line feed in one append: a reader never sees half a record.
    output.append(record);
    output.sync();
  } catch (const std::exception& error) {
    LogService::error(std::string("Error writing to output file: ") + error.what());
    throw;
  }
}

}  // namespace tarnwick

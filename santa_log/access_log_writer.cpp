#include "santa_log/access_log_writer.h"

#include <exception>
#include <string>

#include "platform/log_service.h"
#include "santa_log/entry_json.h"

namespace tarnwick {

std::string recordOf(const FileAccessLogEntry& entry) {
  std::string record;
  record.reserve(512);
  encodeJson(entry, record);
  record += '\n';
  return record;
}

void writeRecord(std::string_view record, platform::AppendFile& accessLog) {
  try {
    // Object and line feed in one append: a reader never sees half a record.
    accessLog.append(record);
    try {
      accessLog.sync();
    } catch (...) {
      // After a failed flush the kernel may hold the bytes without ever writing them: the
      // record goes, and is written again whole once the disk takes it.
      accessLog.cutBack(record.size());
      throw;
    }
  } catch (const std::exception& error) {
    LogService::error(std::string("Error writing to output file: ") + error.what());
    throw;
  }
}

}  // namespace tarnwick

// Appends entries to log.json as JSON Lines, each flushed to stable storage.
#pragma once

#include "platform/files.h"
#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

// One record: the object and its line feed in one write, then a flush. On failure logs
// "Error writing to output file: <description>" and rethrows the same error.
void writeEntry(const FileAccessLogEntry& entry, platform::AppendFile& output);

}  // namespace tarnwick

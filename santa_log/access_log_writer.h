// Appends entries to log.json as JSON Lines, each flushed to stable storage.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

// The record of one entry: its JSON object and a line feed.
std::string recordOf(const FileAccessLogEntry& entry);

// One record: the object and its line feed in one write, then a flush. A record whose write
// or flush fails is cut off again, so that writing it later cannot double it. On failure logs
// "Error writing to output file: <description>" and rethrows the same error.
void writeRecord(std::string_view record, platform::AppendFile& accessLog);

}  // namespace tarnwick

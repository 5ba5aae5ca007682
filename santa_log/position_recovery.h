// Where reading of santa.log stands when no read position survives but log.json holds
// records: just after the line whose record is log.json's last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "santa_log/read_position.h"

namespace tarnwick {

struct LastRecord {
  std::string record;          // without its '\n'
  std::int64_t writtenNs = 0;  // the last change of the file that holds it: when it was written, or later
};

// The last line of log.json that is a record of an event; when it holds none, that of its
// newest rotated file (log.json.1, log.json-20261216, ...) that holds one; nothing when there
// is none. Throws platform::SystemError.
std::optional<LastRecord> lastRecordOf(const std::string& accessLogPath);

// log.json's last lines, up to `maxBytes` from the start of a line; where log.json holds fewer,
// those of its newest plain rotated files before them, in the order they were written, as far
// as each older file is taken whole (a rotation just made leaves log.json empty, and lines
// read again may be older still). Throws platform::SystemError.
std::string recentRecordsOf(const std::string& accessLogPath, std::int64_t maxBytes);

struct RecoveredPosition {
  ReadPosition position;
  std::string file;  // the file that holds it, for the log line
};

// Looks through santa.log and then its rotated files, newest first (compressed ones
// through their compression), for the last line that becomes `record` (without its '\n'),
// and gives the position just after it. Throws platform::SystemError when santa.log's
// directory cannot be listed.
std::optional<RecoveredPosition> findAfterRecord(const std::string& santaLogPath, const std::string& record,
                                                 std::size_t maxLineLength);

}  // namespace tarnwick

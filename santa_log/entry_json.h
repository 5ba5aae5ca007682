// The JSON object form of an entry: one line of log.json.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "santa_log/file_access_log_entry.h"

namespace tarnwick {

// Thrown when an entry cannot be encoded (a timestamp that is not finite).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the compact JSON object with sorted keys ("\/" for the solidus, raw UTF-8,
// shortest round-trip number for the timestamp). Throws EncodingError.
void encodeJson(const FileAccessLogEntry& entry, std::string& out);
// Reads the JSON object form strictly: all fifteen keys, each of its own JSON type;
// other members are ignored. The entry gets a new id. Empty on any fault.
std::optional<FileAccessLogEntry> decodeJson(std::string_view json);

}  // namespace tarnwick
